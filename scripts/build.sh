#!/usr/bin/env bash
# Builds the native Linux and the 32-bit Windows targets and collects the artifacts in dist/.
#   scripts/build.sh            both builds
#   scripts/build.sh linux      native only (also: win32, asan, tsan, fuzz: the libFuzzer targets)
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

configure() {  # dir, extra cmake arguments...
  local dir=$1; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  fi
}

for t in "${targets[@]}"; do
  case "$t" in
    linux)
      configure build/linux -DCMAKE_BUILD_TYPE=Release
      cmake --build build/linux -j "$jobs"
      mkdir -p dist/linux
      cp -P build/linux/libquilbrexAds.so* build/linux/qbx build/linux/qbxd library/quilbrexAds.h \
         dist/linux/
      ;;
    asan)
      configure build/linux-asan -DCMAKE_BUILD_TYPE=Debug -DQBX_SANITIZE=ON
      cmake --build build/linux-asan -j "$jobs"
      ;;
    tsan)
      configure build/linux-tsan -DCMAKE_BUILD_TYPE=Debug -DQBX_TSAN=ON
      cmake --build build/linux-tsan -j "$jobs" --target qbx_tests qbxd
      ;;
    fuzz)
      CC=clang CXX=clang++ configure build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQBX_FUZZ=ON \
        -DQBX_TESTS=OFF
      cmake --build build/fuzz -j "$jobs" --target sql_text_fuzz dbf_reader_fuzz values_fuzz messages_fuzz
      ;;
    win32)
      configure build/win32 -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-i686.cmake"
      cmake --build build/win32 -j "$jobs"
      mkdir -p dist/win32
      cp build/win32/quilbrexAds.dll build/win32/libquilbrexAds.a build/win32/qbx.exe build/win32/qbxd.exe \
         library/quilbrexAds.h library/quilbrexAds.def dist/win32/
      ;;
    *) echo "build.sh: unknown target $t (linux, win32, asan, tsan, fuzz)" >&2; exit 2 ;;
  esac
done
