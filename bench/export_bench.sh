#!/usr/bin/env bash
# The export benchmark: a native table of ROWS rows (an integer, a CHAR(20), a NUMERIC(12,2), a
# DATE, a LOGICAL and a ~200-character MEMO) exported by SelectDB of SELECT * through qbx, against
# the floor (bench/export_floor.c: SQLite scanning every column of the same rows in a plain SQLite
# database, writing the same number of bytes as our DBF and FPT and flushing them), against
# SQLite's own shell writing the rows as CSV, and against DuckDB with 16 threads writing them as
# CSV (the rows loaded into a DuckDB database first, untimed). The export is also timed without its
# final flush (fsync made a no-op by Debian's eatmydata), and the flush of its two files alone
# after it. Prints the median seconds, rows per second and peak memory of each, the commands
# taking turns, RUNS rounds, and the ratios. A second pair adds a computed DOUBLE column, whose
# field layout needs a pre-scan of the values through the engine's scratch file, to show that
# memory stays bounded on that path too.
# Then the DLL: the same exports of the same table through qbx.exe under Wine, and a bulk INSERT of
# INSERT_ROWS rows of the same columns through ExecDB, natively and under Wine, with the Wine/native
# ratios. The bulk INSERT is timed in two forms: one INSERT ... SELECT that makes the rows itself,
# and the rows as one INSERT ... VALUES statement each, one ExecDB call per row between an ExecDB of
# BEGIN and one of COMMIT (what a host's loop does; qbx exec @FILE makes one call per line).
#   bench/export_bench.sh [ROWS] [RUNS] [INSERT_ROWS]      (defaults: 1000000 5 200000)
# With BEFORE=DIR, another checkout of the project built there (scripts/build.sh linux win32), its
# qbx and qbx.exe take their turns in the part of the DLL too, first in each round, for the figures
# before and after a change from one run.
# Wine runs in a private prefix in the build tree with one wineserver, ended when the script ends.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
rows=${1:-1000000}
runs=${2:-5}
insert_rows=${3:-200000}
cd "$top"
. bench/common.sh
scripts/setup.sh
bench_packages eatmydata
scripts/build.sh linux win32 >/dev/null
qbx="$top/dist/linux/qbx"
qbx_exe="$top/dist/win32/qbx.exe"
work="$top/bench/out"
before=${BEFORE:-}
if [ -n "$before" ]; then
  before=$(cd "$before" && pwd)
  for f in dist/linux/qbx dist/win32/qbx.exe; do
    [ -x "$before/$f" ] || { echo "BEFORE=$before has no $f: build it there first" >&2; exit 1; }
  done
fi
rm -rf "$work"
mkdir -p "$work/data" "$work/dest" "$work/insert"
work=$(cd "$work" && pwd -P)

# --- Wine: a prefix of the benchmark's own, and a server that every run shares ------------------
trap 'stop_wine; rm -rf "$work"' EXIT
start_wine
wine "$qbx_exe" open "$(wine_path "$work/data")" </dev/null >/dev/null  # a warm start

columns="id INTEGER, name CHAR(20), amount NUMERIC(12,2), day DATE, flag LOGICAL, notes MEMO"
fill() {  # rows: the INSERT ... SELECT that makes the rows
  echo "INSERT INTO big (id, name, amount, day, flag, notes)
  WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < $1)
  SELECT n, printf('customer %d', n), (n % 1000000) / 100.0,
         date('2000-01-01', '+' || (n % 9000) || ' days'), n % 2,
         printf('%s %0190d', 'memo', n) FROM seq"
}
row_script() {  # rows: the same rows as INSERT ... VALUES statements, one a line, in a transaction
  awk -v rows="$1" '
  function ymd(d,   jd, l, n, i, j, day) {  # 2000-01-01 plus d days (Fliegel and Van Flandern)
    jd = 2451545 + d; l = jd + 68569; n = int(4 * l / 146097); l -= int((146097 * n + 3) / 4)
    i = int(4000 * (l + 1) / 1461001); l += 31 - int(1461 * i / 4); j = int(80 * l / 2447)
    day = l - int(2447 * j / 80); l = int(j / 11)
    return sprintf("%04d-%02d-%02d", 100 * (n - 49) + i + l, j + 2 - 12 * l, day)
  }
  BEGIN {
    print "BEGIN"
    for (n = 1; n <= rows; n++) {
      printf "INSERT INTO big (id, name, amount, day, flag, notes) VALUES "
      printf "(%d, '\''customer %d'\'', %.2f, '\''%s'\'', %d, '\''memo %0190d'\'')\n",
             n, n, (n % 1000000) / 100.0, ymd(n % 9000), n % 2, n
    }
    print "COMMIT"
  }'
}

echo "preparing $rows rows"
"$qbx" exec "$work/data" "CREATE TABLE big ($columns)" "$(fill "$rows")" >/dev/null
sqlite3 "$work/plain.db" "CREATE TABLE big ($columns); $(fill "$rows");"
row_script "$insert_rows" >"$work/rows.sql"
duckdb_setup
sqlite3 -csv -header "$work/plain.db" "SELECT * FROM big" >"$work/out.csv"
"${duckdb[@]}" "$work/big.duckdb" 16 "CREATE TABLE big AS SELECT * FROM read_csv('$work/out.csv')"
rm -f "$work/out.csv"
"$qbx" select "$work/data" "$work/dest" CHECK.DBF "SELECT * FROM big" >/dev/null
dbf_bytes=$(stat -c %s "$work/dest/CHECK.DBF")
fpt_bytes=$(stat -c %s "$work/dest/CHECK.FPT")
# The export without its final flush, then the flush of its two files alone; prints both.
cat >"$work/unflushed.sh" <<EOF
set -e
start=\$(date +%s.%N)
eatmydata "$qbx" select "$work/data" "$work/dest" RESULT.DBF "SELECT * FROM big" >/dev/null
exported=\$(date +%s.%N)
sync -d "$work/dest/RESULT.DBF" "$work/dest/RESULT.FPT"
flushed=\$(date +%s.%N)
echo "\$exported \$start \$flushed" | awk '{ printf "%.3f %.3f\\n", \$1 - \$2, \$3 - \$1 }'
EOF

clean_outputs() { rm -f "$work/dest/RESULT."* "$work/out.csv" "$work/floor.out"; }
in_turn_before=clean_outputs

w_data=$(wine_path "$work/data")
w_dest=$(wine_path "$work/dest")
scan="SELECT *, amount * 1.5 AS scaled FROM big"
native_all=("$qbx" select "$work/data" "$work/dest" RESULT.DBF "SELECT * FROM big")
sqlite_all=(sh -c "sqlite3 -csv '$work/plain.db' 'SELECT * FROM big' > '$work/out.csv'")
unflushed_all=(sh "$work/unflushed.sh")
floor_all=("$top/build/linux/bench/qbx_export_floor" "$work/plain.db" big
           $((dbf_bytes + fpt_bytes)) "$work/floor.out")
duckdb_all=("${duckdb[@]}" "$work/big.duckdb" 16 "COPY big TO '$work/out.csv' (HEADER false)")
duckdb_start=("${duckdb[@]}" ":memory:" 16 "SELECT 1")
wine_all=(wine "$qbx_exe" select "$w_data" "$w_dest" RESULT.DBF "SELECT * FROM big")
native_scan=("$qbx" select "$work/data" "$work/dest" RESULT.DBF "$scan")
sqlite_scan=(sh -c "sqlite3 -csv '$work/plain.db' '$scan' > '$work/out.csv'")
wine_scan=(wine "$qbx_exe" select "$w_data" "$w_dest" RESULT.DBF "$scan")
read -r q_s q_m u_s u_m f_s f_m c_s c_m d_s d_m dz_s _ < <(
  in_turn "$runs" native_all unflushed_all floor_all sqlite_all duckdb_all duckdb_start)
ue_s=$(median 1 <"$work/in_turn.out.2") uf_s=$(median 2 <"$work/in_turn.out.2")
fw_s=$(median 1 <"$work/in_turn.out.3") ff_s=$(median 2 <"$work/in_turn.out.3")
read -r qs_s qs_m cs_s cs_m < <(in_turn "$runs" native_scan sqlite_scan)
# Apart from sqlite3: a run right after one of its 300 MB CSV files is slower under Wine.
# BEFORE's programs find their own library: qbx through LD_LIBRARY_PATH (its run path names the
# build tree it was linked in), qbx.exe beside it.
b_qbx=(env LD_LIBRARY_PATH="$before/dist/linux" "$before/dist/linux/qbx")
b_qbx_exe=(wine "$before/dist/win32/qbx.exe")
b_native_all=("${b_qbx[@]}" "${native_all[@]:1}")
b_wine_all=("${b_qbx_exe[@]}" "${wine_all[@]:2}")
b_native_scan=("${b_qbx[@]}" "${native_scan[@]:1}")
b_wine_scan=("${b_qbx_exe[@]}" "${wine_scan[@]:2}")
bn_s="" bw_s="" bns_s="" bws_s="" bif_s="" bwf_s="" bir_s="" bwr_s=""
if [ -n "$before" ]; then
  read -r bn_s _ bw_s _ n_s _ w_s w_m < <(in_turn "$runs" b_native_all b_wine_all native_all wine_all)
  read -r bns_s _ bws_s _ ns_s _ ws_s ws_m < <(
    in_turn "$runs" b_native_scan b_wine_scan native_scan wine_scan)
else
  read -r n_s _ w_s w_m < <(in_turn "$runs" native_all wine_all)
  read -r ns_s _ ws_s ws_m < <(in_turn "$runs" native_scan wine_scan)
fi

fresh_table() {
  rm -rf "$work/insert"
  mkdir -p "$work/insert"
  "$qbx" exec "$work/insert" "CREATE TABLE big ($columns)" >/dev/null
}
in_turn_before=fresh_table
w_insert=$(wine_path "$work/insert")
native_fill=("$qbx" exec "$work/insert" "$(fill "$insert_rows")")
wine_fill=(wine "$qbx_exe" exec "$w_insert" "$(fill "$insert_rows")")
native_rows=("$qbx" exec "$work/insert" "@$work/rows.sql")
wine_rows=(wine "$qbx_exe" exec "$w_insert" "@$(wine_path "$work/rows.sql")")
b_native_fill=("${b_qbx[@]}" "${native_fill[@]:1}")
b_wine_fill=("${b_qbx_exe[@]}" "${wine_fill[@]:2}")
b_native_rows=("${b_qbx[@]}" "${native_rows[@]:1}")
b_wine_rows=("${b_qbx_exe[@]}" "${wine_rows[@]:2}")
if [ -n "$before" ]; then
  read -r bif_s _ bwf_s _ if_s _ wf_s _ < <(
    in_turn "$runs" b_native_fill b_wine_fill native_fill wine_fill)
  read -r bir_s _ bwr_s _ ir_s _ wr_s _ < <(
    in_turn "$runs" b_native_rows b_wine_rows native_rows wine_rows)
else
  read -r if_s _ wf_s _ < <(in_turn "$runs" native_fill wine_fill)
  read -r ir_s _ wr_s _ < <(in_turn "$runs" native_rows wine_rows)
fi

awk -v rows="$rows" -v runs="$runs" -v db="$dbf_bytes" -v fb="$fpt_bytes" \
    -v qs="$q_s" -v qm="$q_m" -v us="$u_s" -v um="$u_m" -v ue="$ue_s" -v uf="$uf_s" \
    -v fs="$f_s" -v fm="$f_m" -v fw="$fw_s" -v ff="$ff_s" -v cs="$c_s" -v cm="$c_m" \
    -v ds="$d_s" -v dm="$d_m" -v dz="$dz_s" \
    -v qss="$qs_s" -v qsm="$qs_m" -v css="$cs_s" -v csm="$cs_m" \
    -v ns="$n_s" -v ws="$w_s" -v wm="$w_m" -v nss="$ns_s" -v wss="$ws_s" -v wsm="$ws_m" \
    -v irows="$insert_rows" -v ifs="$if_s" -v wfs="$wf_s" -v irs="$ir_s" -v wrs="$wr_s" \
    -v bns="$bn_s" -v bws="$bw_s" -v bnss="$bns_s" -v bwss="$bws_s" \
    -v bifs="$bif_s" -v bwfs="$bwf_s" -v birs="$bir_s" -v bwrs="$bwr_s" '
function nz(x) { return x > 0 ? x : 0.01 }
function line(what, s, m) {
  printf "  %-34s %6.2f s  %8.0f rows/s  peak %6.1f MiB\n", what, s, rows / nz(s), m / 1024
}
BEGIN {
  printf "rows %d, medians of %d rounds taken in turn\n", rows, runs
  printf "SELECT * (DBF %.1f MiB, FPT %.1f MiB)\n", db / 1048576, fb / 1048576
  line("SelectDB (DBF+FPT)", qs, qm)
  line("SelectDB without the final flush", ue, um)
  printf "  %-34s %6.2f s  (the flush of its two files alone, after it)\n", "flush", uf
  line("floor: SQLite scan + write + flush", fs, fm)
  printf "  %-34s %6.2f s  scan and write, %.2f s flush\n", "  of which", fw, ff
  line("sqlite3 -csv", cs, cm)
  line("DuckDB, 16 threads, CSV", ds, dm)
  printf "  %-34s %6.2f s  (Node.js and DuckDB starting: SELECT 1)\n", "  of which the start", dz
  printf "  ratio SelectDB / floor             %5.2f   (goal <= 1.2)\n", qs / nz(fs)
  printf "  ratio SelectDB / sqlite3           %5.2f   (goal <= 1.0)\n", qs / nz(cs)
  printf "  ratio SelectDB / DuckDB            %5.2f   (goal <= 1.2, at under 16 MiB; %.2f against DuckDB less its start)\n", qs / nz(ds), qs / nz(ds - dz)
  printf "SELECT *, amount * 1.5 AS scaled (pre-scan through the scratch file)\n"
  line("SelectDB (DBF+FPT)", qss, qsm)
  line("sqlite3 -csv", css, csm)
  printf "  ratio SelectDB / sqlite3           %5.2f\n", qss / nz(css)
  printf "The DLL under Wine: qbx.exe, the same table (native timed again, in turn with it)\n"
  if (bns != "") printf "  SELECT *           native %.2f s  Wine %.2f s  ratio %.2f, before\n", bns, bws, bws / nz(bns)
  printf "  SELECT *           native %.2f s  Wine %.2f s  %.0f rows/s  peak %.1f MiB\n", ns, ws, rows / nz(ws), wm / 1024
  printf "  ratio Wine / native %.2f   (goal <= 1.2)\n", ws / nz(ns)
  if (bnss != "") printf "  SELECT *, scaled   native %.2f s  Wine %.2f s  ratio %.2f, before\n", bnss, bwss, bwss / nz(bnss)
  printf "  SELECT *, scaled   native %.2f s  Wine %.2f s  %.0f rows/s  peak %.1f MiB\n", nss, wss, rows / nz(wss), wsm / 1024
  printf "  ratio Wine / native %.2f\n", wss / nz(nss)
  printf "Bulk INSERT of %d rows through ExecDB (qbx exec; qbx.exe under Wine)\n", irows
  if (bifs != "") printf "  INSERT ... SELECT, one statement       native %.2f s  Wine %.2f s  ratio %.2f, before\n", bifs, bwfs, bwfs / nz(bifs)
  printf "  INSERT ... SELECT, one statement       native %.2f s  Wine %.2f s  ratio %.2f (goal <= 1.4)\n", ifs, wfs, wfs / nz(ifs)
  printf "  one INSERT ... VALUES per row, in a transaction\n"
  if (birs != "") printf "                                         native %.2f s  Wine %.2f s  ratio %.2f, before\n", birs, bwrs, bwrs / nz(birs)
  printf "                                         native %.2f s  Wine %.2f s  ratio %.2f (goal <= 1.4)\n", irs, wrs, wrs / nz(irs)
}'
