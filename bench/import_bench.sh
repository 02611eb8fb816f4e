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
# peak memory) and the time ratios. Then the DLL's qbx.exe under Wine importing the CSV and the DBF,
# native qbx timed in turn with it (--no-wine leaves it out).
#   bench/import_bench.sh [ROWS] [RUNS] [--no-wine]       (defaults: 1000000 3)
# With BEFORE=DIR, another checkout of the project built there (scripts/build.sh linux win32): its
# qbx and qbx.exe import the same files in turn with ours (its qbx through the same qbxd too), for
# the figures before and after a change from one run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
rows=${1:-1000000}
runs=${2:-3}
wine_too=yes
[ "${3:-}" != "--no-wine" ] || wine_too=no
cd "$top"
. bench/common.sh
scripts/setup.sh
if [ $wine_too = yes ]; then scripts/build.sh linux win32 >/dev/null; else scripts/build.sh linux >/dev/null; fi
qbx="$top/dist/linux/qbx"
qbx_exe="$top/dist/win32/qbx.exe"
before=${BEFORE:-}
if [ -n "$before" ]; then
  before=$(cd "$before" && pwd)
  [ -x "$before/dist/linux/qbx" ] ||
    { echo "BEFORE: no $before/dist/linux/qbx (scripts/build.sh linux win32 there)" >&2; exit 1; }
  if [ $wine_too = yes ] && [ ! -f "$before/dist/win32/qbx.exe" ]; then
    echo "BEFORE: no $before/dist/win32/qbx.exe (scripts/build.sh linux win32 there)" >&2; exit 1
  fi
fi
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
# Only the import through qbxd is to find it: with the variable set, qbx tries the remote type
# first, so every other import would go through the server too.
server_address=$QUILBREX_SERVER
unset QUILBREX_SERVER

targets=(local remote csv sqlite duckdb before before_remote)
fresh_targets() {
  local t
  for t in "${targets[@]}"; do rm -rf "${work:?}/$t" && mkdir -p "$work/$t"; done
}
in_turn_before=fresh_targets
csv="$work/files/big.csv"
plain="$work/files/plain.csv"
dbf="$work/files/PLAIN.DBF"
memo="$work/files/MEMO.DBF"
qbx_csv=("$qbx" import "$work/local" big "$csv")
sqlite_csv=(sqlite3 "$work/sqlite/plain.db" ".import --csv $csv big")
duckdb_csv=("${duckdb[@]}" "$work/duckdb/big.duckdb" 1
            "CREATE TABLE big AS SELECT * FROM read_csv('$csv')")
duckdb_start=("${duckdb[@]}" ":memory:" 1 "SELECT 1")
remote_csv=(env "QUILBREX_SERVER=$server_address" "$qbx" --remote-only import "$work/remote" big
            "$csv")
qbx_dbf=("$qbx" import "$work/local" big "$dbf")
qbx_plain_csv=("$qbx" import "$work/csv" big "$plain")
ogr_dbf=(ogr2ogr -f SQLite -gt unlimited "$work/sqlite/gdal.db" "$dbf")
qbx_memo=("$qbx" import "$work/local" big "$memo")
old_qbx="$before/dist/linux/qbx"
before_csv=("$old_qbx" import "$work/before" big "$csv")
before_remote_csv=(env "QUILBREX_SERVER=$server_address" "$old_qbx" --remote-only import
                   "$work/before_remote" big "$csv")
before_dbf=("$old_qbx" import "$work/before" big "$dbf")
before_plain_csv=("$old_qbx" import "$work/csv" big "$plain")
before_memo=("$old_qbx" import "$work/before" big "$memo")
with_before() {  # NAME...: the names, and with BEFORE each one's before_ form after them
  echo "$@"
  [ -z "$before" ] || for name in "$@"; do echo "before_${name#qbx_}"; done
}

# Figures: "WHAT SECONDS PEAK_KIB" lines, then ratios of two of them.
rows_line() {  # WHAT SECONDS PEAK_KIB
  awk -v what="$1" -v s="$2" -v m="$3" -v rows="$rows" 'BEGIN {
    printf "  %-32s %7.2f s  %8.0f rows/s  peak %6.1f MiB\n", what, s, rows / (s > 0 ? s : 0.01), m / 1024 }'
}
ratio_line() {  # WHAT A B NOTE: A / B
  awk -v what="$1" -v a="$2" -v b="$3" -v note="$4" 'BEGIN {
    printf "  ratio %-26s %5.2f   %s\n", what, a / (b > 0 ? b : 0.01), note }'
}

echo "timing, $runs rounds"
# shellcheck disable=SC2046
read -r -a csv_t < <(in_turn "$runs" qbx_csv sqlite_csv duckdb_csv duckdb_start remote_csv \
                       $([ -z "$before" ] || echo before_csv before_remote_csv))
# shellcheck disable=SC2046
read -r -a dbf_t < <(in_turn "$runs" $(with_before qbx_dbf qbx_plain_csv) ogr_dbf)
# shellcheck disable=SC2046
read -r -a memo_t < <(in_turn "$runs" $(with_before qbx_memo))
server_kib=$(awk '/VmHWM/ {print $2}' "/proc/$server/status")

mib() { awk -v b="$(stat -c %s "$1")" 'BEGIN { printf "%.1f", b / 1048576 }'; }
echo "rows $rows, medians of $runs rounds taken in turn"
echo "CSV ($(mib "$csv") MiB, types inferred from a first pass)"
rows_line "qbx import" "${csv_t[0]}" "${csv_t[1]}"
[ -z "$before" ] || rows_line "qbx import, before" "${csv_t[10]}" "${csv_t[11]}"
rows_line "sqlite3 .import --csv" "${csv_t[2]}" "${csv_t[3]}"
rows_line "DuckDB read_csv, 1 thread" "${csv_t[4]}" "${csv_t[5]}"
printf "  %-32s %7.2f s  (Node.js and DuckDB starting: SELECT 1)\n" "  of which the start" "${csv_t[6]}"
rows_line "qbx import through qbxd" "${csv_t[8]}" "${csv_t[9]}"
[ -z "$before" ] || rows_line "qbx import through qbxd, before" "${csv_t[12]}" "${csv_t[13]}"
printf "  qbxd peak memory %.1f MiB\n" "$(awk -v k="$server_kib" 'BEGIN { print k / 1024 }')"
ratio_line "qbx / sqlite3" "${csv_t[0]}" "${csv_t[2]}" "(goal <= 1.0)"
[ -z "$before" ] || ratio_line "before / sqlite3" "${csv_t[10]}" "${csv_t[2]}" ""
ratio_line "qbx / DuckDB" "${csv_t[0]}" "${csv_t[4]}" \
  "(goal <= 1.5; $(awk -v a="${csv_t[0]}" -v b="${csv_t[4]}" -v c="${csv_t[6]}" \
      'BEGIN { printf "%.2f", a / (b - c > 0 ? b - c : 0.01) }') against DuckDB less its start)"
[ -z "$before" ] || ratio_line "before / DuckDB" "${csv_t[10]}" "${csv_t[4]}" ""
ratio_line "through qbxd / local" "${csv_t[8]}" "${csv_t[0]}" "(goal <= 1.2)"
[ -z "$before" ] || ratio_line "through qbxd / local, before" "${csv_t[12]}" "${csv_t[10]}" ""
[ -z "$before" ] || ratio_line "qbx / before" "${csv_t[0]}" "${csv_t[10]}" ""

echo "DBF without memo ($(mib "$dbf") MiB), against the CSV of the same rows ($(mib "$plain") MiB)"
# With BEFORE the order is qbx_dbf qbx_plain_csv before_dbf before_plain_csv ogr_dbf.
og=4
[ -z "$before" ] || og=8
rows_line "qbx import of the DBF" "${dbf_t[0]}" "${dbf_t[1]}"
rows_line "qbx import of the CSV" "${dbf_t[2]}" "${dbf_t[3]}"
if [ -n "$before" ]; then
  rows_line "qbx import of the DBF, before" "${dbf_t[4]}" "${dbf_t[5]}"
  rows_line "qbx import of the CSV, before" "${dbf_t[6]}" "${dbf_t[7]}"
fi
rows_line "ogr2ogr -f SQLite" "${dbf_t[$og]}" "${dbf_t[$((og + 1))]}"
ratio_line "DBF / CSV" "${dbf_t[0]}" "${dbf_t[2]}" "(goal <= 0.5)"
[ -z "$before" ] || ratio_line "DBF / CSV, before" "${dbf_t[4]}" "${dbf_t[6]}" ""
ratio_line "DBF / the CSV above" "${dbf_t[0]}" "${csv_t[0]}" \
  "(the $(mib "$csv") MiB CSV with the text column too)"
ratio_line "qbx / ogr2ogr" "${dbf_t[0]}" "${dbf_t[$og]}" "(goal < 1.0)"
if [ -n "$before" ]; then
  ratio_line "DBF: qbx / before" "${dbf_t[0]}" "${dbf_t[4]}" ""
  ratio_line "CSV: qbx / before" "${dbf_t[2]}" "${dbf_t[6]}" ""
fi
echo "DBF with the text as a memo (FPT)"
rows_line "qbx import" "${memo_t[0]}" "${memo_t[1]}"
[ -z "$before" ] || rows_line "qbx import, before" "${memo_t[2]}" "${memo_t[3]}"

[ $wine_too = yes ] || exit 0
stop_qbxd
# --- the DLL's qbx.exe under Wine: a prefix of the benchmark's own, one wineserver ---------------
trap 'stop_wine; stop_qbxd; rm -rf "$work"' EXIT
start_wine
# A warm start.
wine "$qbx_exe" open "$(wine_path "$work/local")" </dev/null >"$work/wine.log" 2>&1 ||
  { echo "qbx.exe did not start under Wine:" >&2; cat "$work/wine.log" >&2; exit 1; }
wine_csv=(wine "$qbx_exe" import "$(wine_path "$work/csv")" big "$(wine_path "$csv")")
wine_dbf=(wine "$qbx_exe" import "$(wine_path "$work/csv")" big "$(wine_path "$dbf")")
native_csv=("${qbx_csv[@]}")
native_dbf=("${qbx_dbf[@]}")
before_wine_csv=(wine "$before/dist/win32/qbx.exe" import "$(wine_path "$work/before")" big
                 "$(wine_path "$csv")")
before_wine_dbf=(wine "$before/dist/win32/qbx.exe" import "$(wine_path "$work/before")" big
                 "$(wine_path "$dbf")")
# shellcheck disable=SC2046
read -r -a wine_t < <(in_turn "$runs" native_csv wine_csv native_dbf wine_dbf \
                        $([ -z "$before" ] || echo before_wine_csv before_wine_dbf))
echo "The DLL's qbx.exe under Wine (native qbx timed again, in turn with it)"
rows_line "CSV, native" "${wine_t[0]}" "${wine_t[1]}"
rows_line "CSV, Wine" "${wine_t[2]}" "${wine_t[3]}"
[ -z "$before" ] || rows_line "CSV, Wine, before" "${wine_t[8]}" "${wine_t[9]}"
rows_line "DBF, native" "${wine_t[4]}" "${wine_t[5]}"
rows_line "DBF, Wine" "${wine_t[6]}" "${wine_t[7]}"
[ -z "$before" ] || rows_line "DBF, Wine, before" "${wine_t[10]}" "${wine_t[11]}"
ratio_line "CSV: Wine / native" "${wine_t[2]}" "${wine_t[0]}" ""
ratio_line "DBF: Wine / native" "${wine_t[6]}" "${wine_t[4]}" ""
