#!/usr/bin/env bash
# Builds the native Linux and the 32-bit Windows targets and collects the artifacts in dist/.
#   scripts/build.sh            both builds
#   scripts/build.sh linux      native only (also: win32, asan, tsan, fuzz: the libFuzzer targets)
# Several configurations build at once, each in its own build tree with its share of the jobs
# (CMAKE_BUILD_PARALLEL_LEVEL, else one per core), its output kept in build/logs/NAME.log and
# shown when it fails. One configuration builds in the foreground with all the jobs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(linux win32)

# What scripts/setup.sh provides, checked first so that a build before it says what to run.
need() {  # what is missing, test...
  local what=$1; shift
  "$@" || { echo "build.sh: $what is missing: run scripts/setup.sh first (as root)" >&2; exit 1; }
}
need "CMake and Ninja" sh -c 'command -v cmake && command -v ninja' >/dev/null
need "the SQLite amalgamation (build/deps/sqlite)" test -f build/deps/sqlite/sqlite3.c
for t in "${targets[@]}"; do
  case "$t" in
    win32)
      need "MinGW-w64 (i686)" sh -c 'command -v i686-w64-mingw32-g++-posix' >/dev/null
      need "the TLS library for Windows (build/deps/mbedtls/win32)" \
        test -f build/deps/mbedtls/win32/lib/libmbedtls.a ;;
    *) need "Debian's TLS library (libmbedtls-dev)" test -f /usr/include/mbedtls/ssl.h ;;
  esac
done

dir_of() {
  case "$1" in
    linux) echo build/linux ;;
    win32) echo build/win32 ;;
    asan) echo build/linux-asan ;;
    tsan) echo build/linux-tsan ;;
    fuzz) echo build/fuzz ;;
    *) echo "build.sh: unknown target $1 (linux, win32, asan, tsan, fuzz)" >&2; exit 2 ;;
  esac
}

# The relative amount of compiling in each configuration, for the split of the jobs: the sanitizer
# builds at -O0 compile faster than the release builds; ThreadSanitizer builds the server's tests
# only, the fuzz build the layers and the fuzz targets only.
weight_of() {
  case "$1" in
    linux | asan) echo 4 ;;
    win32 | tsan) echo 3 ;;
    fuzz) echo 2 ;;
  esac
}

configure() {  # target
  local dir
  dir=$(dir_of "$1")
  [ ! -f "$dir/build.ninja" ] || return 0
  case "$1" in
    linux) cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release ;;
    asan) cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQBX_SANITIZE=ON ;;
    tsan) cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQBX_TSAN=ON ;;
    fuzz)
      CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQBX_FUZZ=ON -DQBX_TESTS=OFF
      ;;
    win32)
      cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-i686.cmake"
      ;;
  esac
}

# The libFuzzer targets: one per folder of tests/fuzz/corpus.
fuzz_targets() {
  local corpus
  for corpus in tests/fuzz/corpus/*/; do
    corpus=${corpus%/}
    echo "${corpus##*/}_fuzz"
  done
}

compile() {  # target, jobs
  local dir
  dir=$(dir_of "$1")
  case "$1" in
    tsan) cmake --build "$dir" -j "$2" --target net_tests server_tests qbxd ;;
    fuzz) cmake --build "$dir" -j "$2" --target $(fuzz_targets) ;;
    *) cmake --build "$dir" -j "$2" ;;
  esac
}

collect() {  # target
  case "$1" in
    linux)
      mkdir -p dist/linux
      cp -P build/linux/libquilbrexAds.so* build/linux/qbx build/linux/qbxd library/quilbrexAds.h \
         dist/linux/
      ;;
    win32)
      mkdir -p dist/win32
      cp build/win32/quilbrexAds.dll build/win32/libquilbrexAds.a build/win32/qbx.exe \
         build/win32/qbxd.exe library/quilbrexAds.h library/quilbrexAds.def dist/win32/
      ;;
  esac
}

for t in "${targets[@]}"; do dir_of "$t" >/dev/null; done

if [ ${#targets[@]} -eq 1 ]; then
  t=${targets[0]}
  configure "$t" >/dev/null
  compile "$t" "$jobs"
  collect "$t"
  exit 0
fi

mkdir -p build/logs
total=0
for t in "${targets[@]}"; do total=$((total + $(weight_of "$t"))); done
declare -A target_of
for t in "${targets[@]}"; do
  # A quarter more jobs than cores in all: a build waiting on its last links leaves cores to the
  # others.
  share=$(( (jobs * $(weight_of "$t") * 5 + total * 4 - 1) / (total * 4) ))
  [ "$share" -ge 2 ] || share=2
  (
    start=$SECONDS
    configure "$t"
    compile "$t" "$share"
    collect "$t"
    echo "== built $t ($share jobs, $((SECONDS - start)) s)"
  ) >"build/logs/$t.log" 2>&1 &
  target_of[$!]=$t
done
failed=()
for _ in "${targets[@]}"; do
  status=0
  wait -n -p done "${!target_of[@]}" || status=$?
  t=${target_of[$done]}
  unset "target_of[$done]"
  if [ "$status" -eq 0 ]; then
    tail -n 1 "build/logs/$t.log"
  else
    failed+=("$t")
  fi
done
for t in "${failed[@]}"; do
  echo "== build $t failed (build/logs/$t.log):" >&2
  grep -E -A 12 '^FAILED|error:|CMake Error' "build/logs/$t.log" | head -n 80 >&2 ||
    tail -n 40 "build/logs/$t.log" >&2
done
[ ${#failed[@]} -eq 0 ]
