#!/usr/bin/env bash
# The import benchmark. ROWS rows (an integer, a CHAR(20), a NUMERIC(12,2), a DATE, a LOGICAL and
# a ~200-character text) are imported by `qbx import` from a CSV file (types inferred from a first
# pass), against SQLite's own shell importing the same file into a plain table (`.import --csv`),
# against DuckDB's read_csv with one thread (from the npm registry, locked in bench/duckdb), and
# through qbxd (the remote type; qbxd on a free loopback port) against the local type. Then a DBF
# table that SelectDB wrote (the same columns but the long text, which GDAL would not read from a
# memo file) against the CSV import of the same rows and against GDAL's ogr2ogr converting it
# into an SQLite database in one transaction; and a DBF with the text as a memo (FPT). The
# commands of a comparison take turns, RUNS rounds; prints the medians (seconds, rows per second,
# peak memory) and the time ratios.
#   bench/import_bench.sh [ROWS] [RUNS]       (defaults: 1000000 3)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
rows=${1:-1000000}
runs=${2:-3}
cd "$top"
. bench/common.sh
scripts/setup.sh
scripts/build.sh linux >/dev/null
qbx="$top/dist/linux/qbx"
work="$top/bench/out"
rm -rf "$work"
mkdir -p "$work/source" "$work/files"
work=$(cd "$work" && pwd -P)
trap 'stop_qbxd; rm -rf "$work"' EXIT
duckdb_setup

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

cut -d, -f1-5 "$work/files/big.csv" >"$work/files/plain.csv"
start_qbxd "$work" "$work/qbxd.log"

targets=(local remote csv sqlite duckdb)
fresh_targets() {
  local t
  for t in "${targets[@]}"; do rm -rf "${work:?}/$t" && mkdir -p "$work/$t"; done
}
in_turn_before=fresh_targets
csv="$work/files/big.csv"
dbf="$work/files/PLAIN.DBF"
qbx_csv=("$qbx" import "$work/local" big "$csv")
sqlite_csv=(sqlite3 "$work/sqlite/plain.db" ".import --csv $csv big")
duckdb_csv=("${duckdb[@]}" "$work/duckdb/big.duckdb" 1
            "CREATE TABLE big AS SELECT * FROM read_csv('$csv')")
duckdb_start=("${duckdb[@]}" ":memory:" 1 "SELECT 1")
remote_csv=("$qbx" --remote-only import "$work/remote" big "$csv")
qbx_dbf=("$qbx" import "$work/local" big "$dbf")
qbx_plain_csv=("$qbx" import "$work/csv" big "$work/files/plain.csv")
ogr_dbf=(ogr2ogr -f SQLite -gt unlimited "$work/sqlite/gdal.db" "$dbf")
qbx_memo=("$qbx" import "$work/local" big "$work/files/MEMO.DBF")
echo "timing, $runs rounds"
read -r qc_s qc_m sc_s sc_m dc_s dc_m ds_s _ rc_s rc_m < <(
  in_turn "$runs" qbx_csv sqlite_csv duckdb_csv duckdb_start remote_csv)
read -r qd_s qd_m qp_s qp_m og_s og_m < <(in_turn "$runs" qbx_dbf qbx_plain_csv ogr_dbf)
read -r qm_s qm_m < <(in_turn "$runs" qbx_memo)
server_kib=$(awk '/VmHWM/ {print $2}' "/proc/$server/status")

csv_bytes=$(stat -c %s "$work/files/big.csv")
plain_bytes=$(stat -c %s "$work/files/plain.csv")
dbf_bytes=$(stat -c %s "$work/files/PLAIN.DBF")
awk -v rows="$rows" -v cb="$csv_bytes" -v pb="$plain_bytes" -v db="$dbf_bytes" -v runs="$runs" \
    -v qcs="$qc_s" -v qcm="$qc_m" -v scs="$sc_s" -v scm="$sc_m" -v dcs="$dc_s" -v dcm="$dc_m" -v dss="$ds_s" \
    -v rcs="$rc_s" -v rcm="$rc_m" -v skib="$server_kib" \
    -v qds="$qd_s" -v qdm="$qd_m" -v qps="$qp_s" -v qpm="$qp_m" -v ogs="$og_s" -v ogm="$og_m" \
    -v qms="$qm_s" -v qmm="$qm_m" '
function nz(s) { return s > 0 ? s : 0.01 }
function line(what, s, m) {
  printf "  %-28s %7.2f s  %8.0f rows/s  peak %6.1f MiB\n", what, s, rows / nz(s), m / 1024
}
BEGIN {
  printf "rows %d, medians of %d rounds taken in turn\n", rows, runs
  printf "CSV (%.1f MiB, types inferred from a first pass)\n", cb / 1048576
  line("qbx import", qcs, qcm)
  line("sqlite3 .import --csv", scs, scm)
  line("DuckDB read_csv, 1 thread", dcs, dcm)
  printf "  %-28s %7.2f s  (Node.js and DuckDB starting: SELECT 1)\n", "  of which the start", dss
  line("qbx import through qbxd", rcs, rcm)
  printf "  qbxd peak memory %.1f MiB\n", skib / 1024
  printf "  ratio qbx / sqlite3          %5.2f   (goal <= 1.0)\n", qcs / nz(scs)
  printf "  ratio qbx / DuckDB           %5.2f   (goal <= 1.5; %.2f against DuckDB less its start)\n", qcs / nz(dcs), qcs / nz(dcs - dss)
  printf "  ratio through qbxd / local   %5.2f   (goal <= 1.2)\n", rcs / nz(qcs)
  printf "DBF without memo (%.1f MiB), against the CSV of the same rows (%.1f MiB)\n", db / 1048576, pb / 1048576
  line("qbx import of the DBF", qds, qdm)
  line("qbx import of the CSV", qps, qpm)
  line("ogr2ogr -f SQLite", ogs, ogm)
  printf "  ratio DBF / CSV              %5.2f   (goal <= 0.5)\n", qds / nz(qps)
  printf "  ratio DBF / the CSV above    %5.2f   (the %.1f MiB CSV with the text column too)\n", qds / nz(qcs), cb / 1048576
  printf "  ratio qbx / ogr2ogr          %5.2f   (goal < 1.0)\n", qds / nz(ogs)
  printf "DBF with the text as a memo (FPT)\n"
  line("qbx import", qms, qmm)
}'
