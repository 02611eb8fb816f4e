#!/usr/bin/env bash
# The server benchmark. A native qbxd on a free loopback port serves CLIENTS concurrent clients,
# each running OPERATIONS small operations (UPDATE of one counter, a 5-row export, ExecDB-style
# SELECT, in turn); prints operations per second, p50 and p99 latency, the lock refusals, checks the
# counter against the updates done (no update may be lost) and prints the server's peak memory.
# Then compares the local and the remote type: a small export, and an export of ROWS rows.
#   bench/server_load.sh [CLIENTS] [OPERATIONS] [ROWS]     (defaults: 200 500 1000000)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
clients=${1:-200}
operations=${2:-500}
rows=${3:-1000000}
cd "$top"
scripts/setup.sh
scripts/build.sh linux >/dev/null
build="$top/build/linux"
work="$top/bench/out-server"
rm -rf "$work"
mkdir -p "$work/data"
data=$(cd "$work/data" && pwd -P)

"$build/qbx" exec "$data" "CREATE TABLE counter (n INTEGER)" "INSERT INTO counter VALUES (0)" \
  "CREATE TABLE items (id INTEGER, name CHAR(20), note MEMO)" \
  "INSERT INTO items WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 20)
   SELECT n, printf('item %d', n), printf('memo of item %d', n) FROM s" >/dev/null

"$build/qbxd" --listen 127.0.0.1:0 --share "$data=$data" --max-clients $((clients + 8)) \
  2>"$work/qbxd.log" &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q 'listening on' "$work/qbxd.log" && break; sleep 0.05; done
export QUILBREX_SERVER=$(grep -o 'listening on 127.0.0.1:[0-9]*' "$work/qbxd.log" | sed 's/.*on //')

echo "== $clients clients x $operations operations through qbxd at $QUILBREX_SERVER"
out=$(timeout 600 "$build/bench/qbx_server_load" load "$data" "$clients" "$operations" || true)
echo "$out" | grep -v '^UPDATES='
updates=$(echo "$out" | sed -n 's/^UPDATES=//p')
counter=$("$build/qbx" select "$data" "$work" COUNT.DBF "SELECT n FROM counter" >/dev/null &&
          "$build/qbx" show "$work/COUNT.DBF" | awk 'NR > 0 && $1 ~ /^[0-9]+$/ {print $1}' | tail -n 1)
rm -f "$work/COUNT.DBF" "$work/COUNT.FPT"
if [ "$counter" = "$updates" ]; then
  echo "counter $counter = updates done: 0 lost updates"
else
  echo "counter $counter != updates done $updates: UPDATES LOST"
fi
echo "server peak memory: $(awk '/VmHWM/ {printf "%.1f MiB", $2 / 1024}' /proc/$server/status)"

echo "== local against remote"
"$build/qbx" exec "$data" "CREATE TABLE big (id INTEGER, name CHAR(20), amount NUMERIC(12,2), notes MEMO)" \
  "INSERT INTO big WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < $rows)
   SELECT n, printf('customer %d', n), (n % 100000) / 100.0, printf('memo %0100d', n) FROM s" \
  >/dev/null
timeout 900 "$build/bench/qbx_server_load" compare "$data" 300
kill -TERM $server
wait $server || true
trap - EXIT
rm -rf "$work"
