#!/usr/bin/env bash
# The export benchmark: a native table of ROWS rows (an integer, a CHAR(20), a NUMERIC(12,2), a
# DATE, a LOGICAL and a ~200-character MEMO) exported by SelectDB of SELECT * through qbx, against
# SQLite's own shell writing the same rows from a plain SQLite database as CSV. Prints rows per
# second, the time ratio to sqlite3, and the peak memory of each; best of RUNS runs. A second pair
# adds a computed DOUBLE column, whose field layout needs a pre-scan of the values through the
# engine's scratch file, to show that memory stays bounded on that path too.
#   bench/export_bench.sh [ROWS] [RUNS]       (defaults: 1000000 3)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
rows=${1:-1000000}
runs=${2:-3}
cd "$top"
scripts/setup.sh
scripts/build.sh linux >/dev/null
qbx="$top/dist/linux/qbx"
work="$top/bench/out"
rm -rf "$work"
mkdir -p "$work/data" "$work/dest"

columns="id INTEGER, name CHAR(20), amount NUMERIC(12,2), day DATE, flag LOGICAL, notes MEMO"
fill="INSERT INTO big (id, name, amount, day, flag, notes)
  WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < $rows)
  SELECT n, printf('customer %d', n), (n % 1000000) / 100.0,
         date('2000-01-01', '+' || (n % 9000) || ' days'), n % 2,
         printf('%s %0190d', 'memo', n) FROM seq"

echo "preparing $rows rows"
"$qbx" exec "$work/data" "CREATE TABLE big ($columns)" "$fill" >/dev/null
sqlite3 "$work/plain.db" "CREATE TABLE big ($columns); $fill;"

measure() {  # label, command...: prints "seconds peak_kib" of the best run
  local label=$1; shift
  local best_s="" best_m=""
  for _ in $(seq "$runs"); do
    rm -f "$work/dest/"* "$work/out.csv"
    local t
    t=$( { /usr/bin/time -f "%e %M" "$@" >/dev/null; } 2>&1 | tail -n 1)
    local s=${t% *} m=${t#* }
    if [ -z "$best_s" ] || awk "BEGIN{exit !($s < $best_s)}"; then best_s=$s; best_m=$m; fi
  done
  echo "$best_s $best_m"
}

read -r q_s q_m < <(measure selectdb "$qbx" select "$work/data" "$work/dest" RESULT.DBF "SELECT * FROM big")
read -r c_s c_m < <(measure sqlite3 sh -c "sqlite3 -csv '$work/plain.db' 'SELECT * FROM big' > '$work/out.csv'")
scan="SELECT *, amount * 1.5 AS scaled FROM big"
read -r qs_s qs_m < <(measure selectdb "$qbx" select "$work/data" "$work/dest" RESULT.DBF "$scan")
read -r cs_s cs_m < <(measure sqlite3 sh -c "sqlite3 -csv '$work/plain.db' '$scan' > '$work/out.csv'")

"$qbx" select "$work/data" "$work/dest" CHECK.DBF "SELECT * FROM big" >/dev/null
dbf_bytes=$(stat -c %s "$work/dest/CHECK.DBF")
fpt_bytes=$(stat -c %s "$work/dest/CHECK.FPT")
awk -v rows="$rows" -v qs="$q_s" -v qm="$q_m" -v cs="$c_s" -v cm="$c_m" -v db="$dbf_bytes" -v fb="$fpt_bytes" \
    -v qss="$qs_s" -v qsm="$qs_m" -v css="$cs_s" -v csm="$cs_m" 'BEGIN {
  printf "rows                 %d\n", rows
  printf "SELECT *\n"
  printf "  SelectDB (DBF+FPT) %.2f s  %.0f rows/s  peak %.1f MiB  (DBF %.1f MiB, FPT %.1f MiB)\n", qs, rows / (qs > 0 ? qs : 0.01), qm / 1024, db / 1048576, fb / 1048576
  printf "  sqlite3 -csv       %.2f s  %.0f rows/s  peak %.1f MiB\n", cs, rows / (cs > 0 ? cs : 0.01), cm / 1024
  printf "  time ratio         %.2f (SelectDB / sqlite3; goal <= 1.0)\n", qs / (cs > 0 ? cs : 0.01)
  printf "SELECT *, amount * 1.5 AS scaled (pre-scan through the scratch file)\n"
  printf "  SelectDB (DBF+FPT) %.2f s  %.0f rows/s  peak %.1f MiB\n", qss, rows / (qss > 0 ? qss : 0.01), qsm / 1024
  printf "  sqlite3 -csv       %.2f s  %.0f rows/s  peak %.1f MiB\n", css, rows / (css > 0 ? css : 0.01), csm / 1024
  printf "  time ratio         %.2f\n", qss / (css > 0 ? css : 0.01)
}'
rm -rf "$work"
