#!/usr/bin/env bash
# Every test: set-up, both builds and a sanitizer build, the native unit and reader tests, the
# same unit tests under AddressSanitizer and UBSan, short runs of the libFuzzer targets, and the
# end-to-end tests of the real DLL
# under Wine.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-6}

scripts/setup.sh
echo "== source format"
scripts/format.sh --check
scripts/build.sh linux win32 asan fuzz

echo "== native tests"
ctest --test-dir build/linux --output-on-failure -j "$jobs"
echo "== native tests under AddressSanitizer and UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/linux-asan --output-on-failure -j "$jobs"
echo "== short fuzz runs (libFuzzer, ASan, UBSan) from the corpus in tests/fuzz/corpus"
for target in sql_text dbf_reader values; do
  corpus=$(mktemp -d)
  cp tests/fuzz/corpus/$target/* "$corpus/"
  build/fuzz/tests/fuzz/${target}_fuzz -max_total_time=15 -rss_limit_mb=1024 "$corpus" \
    >"$corpus.log" 2>&1 || { tail -n 40 "$corpus.log"; exit 1; }
  grep -h '^Done' "$corpus.log" | sed "s/^/  $target: /"
  rm -rf "$corpus" "$corpus.log"
done
echo "== end-to-end tests of quilbrexAds.dll under Wine"
ctest --test-dir build/win32 --output-on-failure
