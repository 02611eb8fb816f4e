#!/usr/bin/env bash
# The cost of a statement against the number of tables in the data directory. Two data
# directories hold the same table t0 (one row) beside FEW and MANY tables in all; through the
# native library's exports, and then through the DLL under Wine (the same driver as a Windows
# program), the two are timed in turn: InitDB, a one-row UPDATE and CloseDB; and a one-row
# SelectDB on the open database. Prints the median of ROUNDS rounds at each size and the ratio.
#   bench/tables_bench.sh [FEW] [MANY] [ROUNDS] [--no-wine]     (defaults: 10 10000 200)
# With BEFORE=DIR, another checkout of the project built there (scripts/build.sh linux win32), its
# drivers run first on the same directories, for the figures before and after a change in one run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
few=${1:-10}
many=${2:-10000}
rounds=${3:-200}
wine_too=yes
[ "${4:-}" != "--no-wine" ] || wine_too=no
cd "$top"
. bench/common.sh
scripts/setup.sh
if [ $wine_too = yes ]; then scripts/build.sh linux win32 >/dev/null; else scripts/build.sh linux >/dev/null; fi
work="$top/bench/out-tables"
rm -rf "$work"
mkdir -p "$work/few" "$work/many" "$work/dest"
trap 'stop_wine; rm -rf "$work"' EXIT

# The tables: the first made by the engine, the others written as the same SQLite file under
# their own names, all from one sqlite3 process (creating 10,000 tables through the engine costs
# what this benchmark measures, squared).
"$top/dist/linux/qbx" exec "$work/few" "CREATE TABLE t0 (id INTEGER, n INTEGER)" \
  "INSERT INTO t0 VALUES (1, 0)" "CREATE TABLE t1 (id INTEGER, n INTEGER)" >/dev/null
schema=$(sqlite3 "$work/few/t1.qdt" .dump | sed -n '/^CREATE\|^INSERT/p')
cp "$work/few/t0.qdt" "$work/few/t1.qdt" "$work/many/"
make_tables() {  # DIR COUNT: tables t2 .. tCOUNT-1 beside t0 and t1
  awk -v dir="$1" -v count="$2" -v schema="$schema" 'BEGIN {
    for (i = 2; i < count; i++) {
      s = schema; gsub(/"t1"/, "d.\"t" i "\"", s); gsub(/qbx_columns/, "d.qbx_columns", s); gsub(/qbx_properties/, "d.qbx_properties", s)
      printf "ATTACH '\''%s/t%d.qdt'\'' AS d;\nPRAGMA d.synchronous = OFF;\nBEGIN;\n%s\nCOMMIT;\nDETACH d;\n", dir, i, s
    }
  }' | sqlite3 -bail :memory:
}
# InitDB with every server type on tries the remote type first: pointed at a loopback port that
# nothing listens on, it is refused at once, as on a workstation without a server.
export QUILBREX_SERVER=127.0.0.1:1
unset QUILBREX_INTERNET_SERVER
echo "preparing $few and $many tables"
make_tables "$work/few" "$few"
make_tables "$work/many" "$many"

printf '%-32s %12s %12s %8s\n' "tables in the data directory" "$few" "$many" "ratio"
before=${BEFORE:-}
trees=()
if [ -n "$before" ]; then before=$(cd "$before" && pwd); trees+=("$before"); fi
trees+=("$top")
for tree in "${trees[@]}"; do
  [ -z "$before" ] || { [ "$tree" = "$before" ] && echo "== before" || echo "== after"; }
  echo "native library, median of $rounds:"
  "$tree/build/linux/bench/qbx_tables_bench" "$work/few" "$work/many" "$work/dest" "$rounds"
done
if [ $wine_too = yes ]; then
  start_wine
  for tree in "${trees[@]}"; do
    [ -z "$before" ] || { [ "$tree" = "$before" ] && echo "== before" || echo "== after"; }
    echo "the DLL under Wine, median of $rounds:"
    wine "$tree/build/win32/qbx_tables_bench.exe" "$(wine_path "$work/few")" \
      "$(wine_path "$work/many")" "$(wine_path "$work/dest")" "$rounds" </dev/null
  done
fi
