#!/usr/bin/env bash
# Every test: set-up, both builds and a sanitizer build, the native unit and reader tests, the
# same unit tests under AddressSanitizer and UBSan, and the end-to-end tests of the real DLL
# under Wine, then the release kit: packaged, and proved by scripts of tests/kit.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

scripts/setup.sh
echo "== source format"
scripts/format.sh --check
scripts/build.sh linux win32 asan

echo "== native tests"
ctest --test-dir build/linux --output-on-failure -j "$jobs"
echo "== native tests under AddressSanitizer and UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/linux-asan --output-on-failure -j "$jobs"
echo "== end-to-end tests of quilbrexAds.dll under Wine"
ctest --test-dir build/win32 --output-on-failure
echo "== the release kit"
# The server's artifacts are left out (and named) while the build makes none.
scripts/package.sh --allow-missing
tests/kit/check_kit.sh
