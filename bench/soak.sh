#!/usr/bin/env bash
# Multi-process soak: N processes drive the real qbx host on one data directory for a bounded time,
# mixing updates, inserts, transactions, structure copies and exports under shared and distinct
# names. At the end every counter must be exact, every exported table complete and its own, no
# stray file left, and PRAGMA integrity_check ok on every table file.
#   bench/soak.sh [-n PROCESSES] [-t SECONDS] [-q]     (-q: a short run of 20 seconds)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
procs=6
seconds=180
while getopts "n:t:q" opt; do
  case "$opt" in
    n) procs=$OPTARG ;;
    t) seconds=$OPTARG ;;
    q) seconds=20 ;;
    *) echo "usage: bench/soak.sh [-n PROCESSES] [-t SECONDS] [-q]" >&2; exit 2 ;;
  esac
done
qbx="$top/build/linux/qbx"
[ -x "$qbx" ] || { echo "soak: build first (scripts/build.sh linux)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data="$work/data"
mkdir -p "$data" "$work/out" "$work/copies"
q() { "$qbx" "$@" >/dev/null 2>&1; }

rows=""
for ((w = 0; w <= procs; w++)); do rows+="${rows:+, }($w, 0)"; done
q exec "$data" "CREATE TABLE counter (id INTEGER PRIMARY KEY, n INTEGER NOT NULL)" \
  "INSERT INTO counter VALUES $rows" \
  "CREATE TABLE items (w INTEGER, k INTEGER, note MEMO, amount NUMERIC(12,2))" \
  "CREATE TABLE log (w INTEGER, k INTEGER)"

deadline=$(( $(date +%s) + seconds ))
worker() {
  local w=$1 i=0 shared=0 inserts=0 txs=0 copies=0 exports=0 failures=0
  local own="$work/out/$w" staged="$work/out/shared$w"
  mkdir -p "$own" "$staged"
  while [ "$(date +%s)" -lt "$deadline" ] && [ $i -lt 100000 ]; do
    i=$((i + 1))
    case $((i % 6)) in
      0) if q exec "$data" "UPDATE counter SET n = n + 1 WHERE id = 0"; then
           shared=$((shared + 1)); else failures=$((failures + 1)); fi ;;
      1) if q exec "$data" "INSERT INTO items VALUES ($w, $i, '$w:$i:$(printf 'x%.0s' $(seq 1 $((i % 300))))', $i.25)"; then
           inserts=$((inserts + 1)); else failures=$((failures + 1)); fi ;;
      2) if q exec "$data" "BEGIN TRANSACTION" "UPDATE counter SET n = n + 1 WHERE id = $((w + 1))" \
             "INSERT INTO log VALUES ($w, $i)" "COMMIT"; then
           txs=$((txs + 1)); else failures=$((failures + 1)); fi ;;
      3) # A distinct name in a folder of its own.
         if q select "$data" "$own" "E$i.DBF" "SELECT w, k, note, amount FROM items WHERE w = $w"; then
           echo "$own/E$i.DBF $w $inserts" >> "$work/manifest"; exports=$((exports + 1))
         else failures=$((failures + 1)); fi ;;
      4) # One name that every process uses at once.
         if q select "$data" "$staged" "SHARED.DBF" "SELECT w, k, note, amount FROM items WHERE w = $w"; then
           mv "$staged/SHARED.DBF" "$staged/S$i.DBF"; mv "$staged/SHARED.FPT" "$staged/S$i.FPT"
           echo "$staged/S$i.DBF $w $inserts" >> "$work/manifest"; exports=$((exports + 1))
         else failures=$((failures + 1)); fi ;;
      5) if q copy "$data" items "$work/copies" "c${w}_$i.qdt" && \
            q exec "$data" "SELECT count(*) FROM items"; then
           copies=$((copies + 1)); rm -f "$work/copies/c${w}_$i.qdt"
         else failures=$((failures + 1)); fi ;;
    esac
  done
  echo "$w $shared $inserts $txs $copies $exports $failures" > "$work/counts.$w"
}
for ((w = 0; w < procs; w++)); do worker "$w" & done
wait

status=0
fail() { echo "soak: FAIL: $*"; status=1; }
one() { "$qbx" select "$data" "$work" "Q.DBF" "$1" >/dev/null 2>&1 || true
        /usr/bin/python3 -c "import dbfread,sys; print(list(dbfread.DBF(sys.argv[1]))[0]['V'])" "$work/Q.DBF"
        rm -f "$work/Q.DBF" "$work/Q.FPT"; }
total_shared=0; total=(0 0 0 0 0 0)
for ((w = 0; w < procs; w++)); do
  read -r _ shared inserts txs copies exports failures < "$work/counts.$w"
  total_shared=$((total_shared + shared))
  total=($((total[0] + inserts)) $((total[1] + txs)) $((total[2] + copies)) $((total[3] + exports)) \
         $((total[4] + failures)))
  [ "$(one "SELECT count(*) AS v FROM items WHERE w = $w")" = "$inserts" ] || fail "inserts of $w"
  [ "$(one "SELECT n AS v FROM counter WHERE id = $((w + 1))")" = "$txs" ] || fail "transactions of $w"
  [ "$(one "SELECT count(*) AS v FROM log WHERE w = $w")" = "$txs" ] || fail "log of $w"
done
[ "$(one "SELECT n AS v FROM counter WHERE id = 0")" = "$total_shared" ] || fail "shared counter"
# Every exported table complete and its own: the rows of its process, each memo beside its row.
/usr/bin/python3 - "$work/manifest" <<'PY' || status=1
import dbfread, sys
bad = 0
for line in open(sys.argv[1]):
    path, w, expected = line.split()
    rows = list(dbfread.DBF(path))
    ks = [r['K'] for r in rows]
    ok = len(rows) == int(expected) and all(r['W'] == int(w) for r in rows) and \
        all(r['NOTE'] == '%s:%d:%s' % (w, r['K'], 'x' * (r['K'] % 300)) for r in rows) and \
        all(float(r['AMOUNT']) == r['K'] + 0.25 for r in rows) and len(set(ks)) == len(ks)
    if not ok:
        bad += 1
        print('soak: FAIL: export', path, 'of process', w, 'has', len(rows), 'rows, expected', expected)
sys.exit(1 if bad else 0)
PY
# No stray file: the data directory holds its three tables, the folders only the recorded exports.
strays=$(cd "$data" && ls -A | grep -v -x -e counter.qdt -e items.qdt -e log.qdt || true)
[ -z "$strays" ] || fail "stray files in the data directory: $strays"
expected_files=$(sed 's/ .*//' "$work/manifest" | sed 'p;s/\.DBF$/.FPT/' | sort)
actual_files=$(find "$work/out" -type f | sort)
[ "$expected_files" = "$actual_files" ] || fail "stray or missing export files: $(comm -3 \
  <(echo "$expected_files") <(echo "$actual_files") | head -5 | tr '\n' ' ')"
[ -z "$(ls -A "$work/copies")" ] || fail "stray copies: $(ls -A "$work/copies")"
for f in "$data"/*.qdt; do
  # The columns' checks call the engine's functions, which the sqlite3 shell lacks: it checks
  # the file's structure, indexes and NOT NULLs.
  [ "$(sqlite3 "$f" 'PRAGMA ignore_check_constraints = 1; PRAGMA integrity_check')" = ok ] || fail "integrity_check of $f"
done
echo "soak: $procs processes, $seconds s: shared updates $total_shared, inserts ${total[0]}," \
  "transactions ${total[1]}, structure copies ${total[2]}, exports ${total[3]}," \
  "refused calls ${total[4]}"
[ $status -eq 0 ] && echo "soak: ok: every counter exact, every export complete and its own," \
  "no stray file, integrity_check ok"
exit $status
