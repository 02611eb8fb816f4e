#!/usr/bin/env bash
# The import benchmark. ROWS rows (an integer, a CHAR(20), a NUMERIC(12,2), a DATE, a LOGICAL and
# a ~200-character text) are imported by `qbx import` from a CSV file, against SQLite's own shell
# importing the same file into a plain table (`.import --csv`); and from a DBF table that SelectDB
# wrote (the same columns but the long text, which GDAL would not read from a memo file), against
# GDAL's ogr2ogr converting it into an SQLite database in one transaction. A third figure imports a
# DBF with the text as a memo (FPT). Prints rows per second, the time ratios and the peak memory of
# each; best of RUNS runs.
#   bench/import_bench.sh [ROWS] [RUNS]       (defaults: 1000000 3)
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
mkdir -p "$work/source" "$work/files"
trap 'rm -rf "$work"' EXIT

echo "preparing $rows rows"
sqlite3 "$work/gen.db" "CREATE TABLE big (id, name, amount, day, flag, notes);
  INSERT INTO big WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < $rows)
  SELECT n, printf('customer %d', n), printf('%.2f', (n % 1000000) / 100.0),
         date('2000-01-01', '+' || (n % 9000) || ' days'), iif(n % 2, 'true', 'false'),
         printf('%s %0190d', 'memo', n) FROM seq;"
sqlite3 -csv -header "$work/gen.db" "SELECT * FROM big" > "$work/files/big.csv"
rm -f "$work/gen.db"
"$qbx" import "$work/source" big "$work/files/big.csv" \
  --columns "id INTEGER, name CHAR(20), amount NUMERIC(12,2), day DATE, flag LOGICAL, notes MEMO" \
  >/dev/null
"$qbx" select "$work/source" "$work/files" PLAIN.DBF \
  "SELECT id, name, amount, day, flag FROM big" >/dev/null
"$qbx" select "$work/source" "$work/files" MEMO.DBF "SELECT * FROM big" >/dev/null

measure() {  # command...: prints "seconds peak_kib" of the best run; the target is made anew each run
  local best_s="" best_m="" s m
  for _ in $(seq "$runs"); do
    rm -rf "$work/target" && mkdir -p "$work/target"
    if ! /usr/bin/time -o "$work/time" -f "%e %M" "$@" >/dev/null 2>"$work/stderr"; then
      echo "failed: $*" >&2
      cat "$work/stderr" >&2
      exit 1
    fi
    read -r s m < "$work/time"
    if [ -z "$best_s" ] || awk "BEGIN{exit !($s < $best_s)}"; then best_s=$s; best_m=$m; fi
  done
  echo "$best_s $best_m"
}

read -r qc_s qc_m < <(measure "$qbx" import "$work/target" big "$work/files/big.csv")
read -r sc_s sc_m < <(measure sqlite3 "$work/target/plain.db" ".import --csv $work/files/big.csv big")
read -r qd_s qd_m < <(measure "$qbx" import "$work/target" big "$work/files/PLAIN.DBF")
read -r og_s og_m < <(measure ogr2ogr -f SQLite -gt unlimited "$work/target/gdal.db" "$work/files/PLAIN.DBF")
read -r qm_s qm_m < <(measure "$qbx" import "$work/target" big "$work/files/MEMO.DBF")

csv_bytes=$(stat -c %s "$work/files/big.csv")
dbf_bytes=$(stat -c %s "$work/files/PLAIN.DBF")
awk -v rows="$rows" -v cb="$csv_bytes" -v db="$dbf_bytes" \
    -v qcs="$qc_s" -v qcm="$qc_m" -v scs="$sc_s" -v scm="$sc_m" \
    -v qds="$qd_s" -v qdm="$qd_m" -v ogs="$og_s" -v ogm="$og_m" -v qms="$qm_s" -v qmm="$qm_m" '
function rate(s) { return rows / (s > 0 ? s : 0.01) }
BEGIN {
  printf "rows                    %d\n", rows
  printf "CSV (%.1f MiB, types inferred from a first pass)\n", cb / 1048576
  printf "  qbx import            %.2f s  %.0f rows/s  peak %.1f MiB\n", qcs, rate(qcs), qcm / 1024
  printf "  sqlite3 .import       %.2f s  %.0f rows/s  peak %.1f MiB\n", scs, rate(scs), scm / 1024
  printf "  time ratio            %.2f (qbx / sqlite3; goal <= 1.5)\n", qcs / (scs > 0 ? scs : 0.01)
  printf "DBF without memo (%.1f MiB)\n", db / 1048576
  printf "  qbx import            %.2f s  %.0f rows/s  peak %.1f MiB\n", qds, rate(qds), qdm / 1024
  printf "  ogr2ogr -f SQLite     %.2f s  %.0f rows/s  peak %.1f MiB\n", ogs, rate(ogs), ogm / 1024
  printf "  time ratio            %.2f (qbx / ogr2ogr; goal < 1.0)\n", qds / (ogs > 0 ? ogs : 0.01)
  printf "DBF with the text as a memo (FPT)\n"
  printf "  qbx import            %.2f s  %.0f rows/s  peak %.1f MiB\n", qms, rate(qms), qmm / 1024
}'
