#!/usr/bin/env bash
# The long fault and crash sweep: every file operation (SQLite's own among them) of an export, a
# CREATE TABLE, a structure copy, statements (UPDATE, and here INSERT and DELETE too, failed and
# crashed at), a
# transaction over two tables and its COMMIT, failed in turn and, in a child process, crashed at,
# over tables of each size given; each run prints how many operations were failed or crashed at
# and how many tables were checked afterwards. The test command runs the same sweep at its
# smallest size.
#   bench/crash_sweep.sh [ROWS...]       (default: 2 200 2000)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(2 200 2000)
scripts/setup.sh
scripts/build.sh linux >/dev/null
for rows in "${sizes[@]}"; do
  echo "== tables of $rows rows"
  QUILBREX_SWEEP_ROWS=$rows QUILBREX_SWEEP_LONG=1 build/linux/tests/unit/library_tests \
    --gtest_filter='FaultSweep.*:Crash.DyingAtEveryFileOperation' | grep -E '^\[ +(sweep|FAILED|PASSED)'
done
