#!/usr/bin/env bash
# Every test: set-up, the source format and the include rule, the five builds side by side
# (native, Windows, AddressSanitizer, ThreadSanitizer, fuzz), the walls between the layers, the
# native unit and reader tests, the same unit tests under AddressSanitizer and UBSan, the server's
# tests under ThreadSanitizer, short runs of the libFuzzer targets, the end-to-end tests of the real
# DLL under Wine, then the release kit: packaged, and proved by the scripts of tests/kit.
# The fuzz runs, and the Wine tests followed by the kit, run beside the native test runs; their
# output is kept in build/logs/ and shown when they end (all of it when they fail).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
start=$SECONDS
elapsed() { echo "   ($((SECONDS - start)) s)"; }

scripts/setup.sh
echo "== source format"
scripts/format.sh --check
echo "== builds: linux win32 asan tsan fuzz"
scripts/build.sh linux win32 asan tsan fuzz
elapsed
echo "== the walls between the layers"
scripts/check_walls.sh build/linux
mkdir -p build/logs

fuzz_runs() {
  local target corpus pids=() status=0
  for target in tests/fuzz/corpus/*/; do  # a corpus per target
    target=${target%/}
    target=${target##*/}
    (
      corpus=$(mktemp -d)
      trap 'rm -rf "$corpus" "$corpus.log" "$corpus".artifact-*' EXIT
      cp tests/fuzz/corpus/$target/* "$corpus/"
      build/fuzz/tests/fuzz/${target}_fuzz -max_total_time=15 -rss_limit_mb=1024 \
        -artifact_prefix="$corpus.artifact-" "$corpus" \
        >"$corpus.log" 2>&1 || { tail -n 40 "$corpus.log"; exit 1; }
      grep -h '^Done' "$corpus.log" | sed "s/^/  $target: /"
    ) &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
  return "$status"
}

wine_and_kit() {
  echo "== end-to-end tests of quilbrexAds.dll under Wine"
  ctest --test-dir build/win32 --output-on-failure
  echo "== the release kit"
  scripts/package.sh
  tests/kit/check_kit.sh
}

declare -A stage_of
fuzz_runs >build/logs/test-fuzz.log 2>&1 &
stage_of[$!]=fuzz
wine_and_kit >build/logs/test-wine-kit.log 2>&1 &
stage_of[$!]=wine-kit

# A failed run is noted and the others still run, so that one test command reports every failure.
failed=()
run() {  # stage, command...
  local stage=$1
  shift
  "$@" || failed+=("$stage")
}
echo "== native tests"
run native ctest --test-dir build/linux --output-on-failure -j "$jobs"
echo "== native tests under AddressSanitizer and UBSan"
run asan env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/linux-asan --output-on-failure -j "$jobs"
echo "== the server's tests under ThreadSanitizer"
server_tests='^(Server|ServerLink|Protocol|Shares|Internet|KeepAlive|TlsStream)Test'
run tsan env TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/linux-tsan --output-on-failure -j "$jobs" -R "$server_tests"
elapsed

for _ in fuzz wine-kit; do
  status=0
  wait -n -p done "${!stage_of[@]}" || status=$?
  stage=${stage_of[$done]}
  unset "stage_of[$done]"
  if [ "$stage" = fuzz ]; then
    echo "== short fuzz runs (libFuzzer, ASan, UBSan) from the corpus in tests/fuzz/corpus"
  fi
  if [ "$status" -eq 0 ]; then
    grep -vE '^ *[0-9]+/[0-9]+ Test +#|^Test project|^ *Start +[0-9]+:' "build/logs/test-$stage.log"
  else
    cat "build/logs/test-$stage.log"
    failed+=("$stage")
  fi
done
elapsed
if [ ${#failed[@]} -gt 0 ]; then
  echo "test.sh: failed: ${failed[*]}" >&2
  exit 1
fi
