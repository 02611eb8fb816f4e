#!/bin/sh
# qbx.exe import under Wine: a CSV file of several MiB (its types inferred by the first pass in
# parts, quotes and line breaks in fields), the DBF that qbx.exe select writes of the table, and a
# value that does not fit, late in a file, which leaves no table. SQLite's shell reads the tables.
#   qbx_import.sh WINE QBX_EXE DIR
set -eu
wine=$1
qbx=$2
dir=$3
rm -rf "$dir"
mkdir -p "$dir/data" "$dir/out"
win() { printf 'Z:%s' "$(printf '%s' "$1" | sed 's|/|\\|g')"; }
fail() { echo "qbx_import: $*" >&2; exit 1; }
rows=90000  # over 8 MiB: a first pass of two parts at least
awk -v rows=$rows 'BEGIN {
  printf "id,name,amount,day,note\r\n"
  for (i = 1; i <= rows; i++) {
    note = i % 3 == 0 ? "\"line\r\nbreak, \"\"quoted\"\"\"" : sprintf("%0100d", i)
    printf "%d,\"customer %d\",%d.%02d,2000-01-%02d,%s\r\n", i, i, i % 1000, i % 100, 1 + i % 28, note
  }
}' >"$dir/big.csv"
"$wine" "$qbx" import "$(win "$dir/data")" t "$(win "$dir/big.csv")" >"$dir/csv.txt" 2>&1 ||
  fail "the CSV import failed: $(cat "$dir/csv.txt")"
grep -q "columns: id INTEGER, name CHAR(14), amount NUMERIC(5,2), day DATE, note CHAR(100)" \
  "$dir/csv.txt" || fail "unexpected columns: $(cat "$dir/csv.txt")"
grep -q "imported $rows rows" "$dir/csv.txt" || fail "unexpected: $(cat "$dir/csv.txt")"
want="$rows|$((rows * (rows + 1) / 2))|$((rows / 3))"
got=$(sqlite3 "$dir/data/t.qdt" \
  "SELECT count(*), sum(id), sum(note = 'line' || char(13, 10) || 'break, \"quoted\"') FROM t")
[ "$got" = "$want" ] || fail "the CSV's table holds $got, not $want"

"$wine" "$qbx" select "$(win "$dir/data")" "$(win "$dir/out")" T.DBF \
  "SELECT id, name, amount, day FROM t" >"$dir/select.txt" 2>&1 ||
  fail "the select failed: $(cat "$dir/select.txt")"
"$wine" "$qbx" import "$(win "$dir/data")" d "$(win "$dir/out/T.DBF")" >"$dir/dbf.txt" 2>&1 ||
  fail "the DBF import failed: $(cat "$dir/dbf.txt")"
got=$(sqlite3 "$dir/data/d.qdt" "SELECT count(*), sum(id), sum(amount * 100), min(day) FROM d")
want=$(sqlite3 "$dir/data/t.qdt" "SELECT count(*), sum(id), sum(amount * 100), min(day) FROM t")
[ "$got" = "$want" ] || fail "the DBF's table holds $got, not $want"

# A value too long for its column near the end: the line is named and no table is made.
{ cat "$dir/big.csv"; printf '%s\r\n' "0,\"far too long a name\",1.00,2000-01-01,x"; } >"$dir/bad.csv"
if "$wine" "$qbx" import "$(win "$dir/data")" bad "$(win "$dir/bad.csv")" \
    --columns "id INTEGER, name CHAR(14), amount NUMERIC(5,2), day DATE, note CHAR(100)" \
    >"$dir/bad.txt" 2>&1; then
  fail "a value that does not fit was imported"
fi
grep -q "line $((rows + rows / 3 + 2)): DbQuery1: Error 6004" "$dir/bad.txt" ||
  fail "unexpected failure: $(cat "$dir/bad.txt")"
[ ! -e "$dir/data/bad.qdt" ] || fail "the failed import left a table"
ls "$dir/data" | grep -qv '\.qdt$' && fail "leftovers: $(ls "$dir/data")"
echo "qbx_import: ok"
