#!/usr/bin/env bash
# Every test: set-up, both builds and a sanitizer build, the native unit and reader tests, the
# same unit tests under AddressSanitizer and UBSan, the server's tests under ThreadSanitizer, short
# runs of the libFuzzer targets, the end-to-end tests of the real DLL under Wine, then the release
# kit: packaged, and proved by the scripts of tests/kit.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

scripts/setup.sh
echo "== source format"
scripts/format.sh --check
scripts/build.sh linux win32 asan tsan fuzz

echo "== native tests"
ctest --test-dir build/linux --output-on-failure -j "$jobs"
echo "== native tests under AddressSanitizer and UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/linux-asan --output-on-failure -j "$jobs"
echo "== the server's tests under ThreadSanitizer"
server_tests='^(Server|Protocol|Shares|Internet)Test'
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/linux-tsan --output-on-failure -j "$jobs" -R "$server_tests"
echo "== short fuzz runs (libFuzzer, ASan, UBSan) from the corpus in tests/fuzz/corpus"
for target in sql_text dbf_reader values messages; do
  corpus=$(mktemp -d)
  cp tests/fuzz/corpus/$target/* "$corpus/"
  build/fuzz/tests/fuzz/${target}_fuzz -max_total_time=15 -rss_limit_mb=1024 \
    -artifact_prefix="$corpus.artifact-" "$corpus" \
    >"$corpus.log" 2>&1 || { tail -n 40 "$corpus.log"; exit 1; }
  grep -h '^Done' "$corpus.log" | sed "s/^/  $target: /"
  rm -rf "$corpus" "$corpus.log" "$corpus".artifact-*
done
echo "== end-to-end tests of quilbrexAds.dll under Wine"
ctest --test-dir build/win32 --output-on-failure
echo "== the release kit"
scripts/package.sh
tests/kit/check_kit.sh
