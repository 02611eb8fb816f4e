#!/usr/bin/env bash
# The server benchmark. A native qbxd on a free loopback port serves CLIENTS concurrent clients.
# First the hot row: every client increments one counter (UPDATE counter SET n = n + 1) for
# SECONDS (at most OPERATIONS each); then the same load against PostgreSQL 15 from Debian in the
# same run: a throwaway cluster in the build tree (started with pg_ctl, as the user nobody when
# this runs as root), CLIENTS connections over loopback TCP running the same UPDATE with
# `pgbench -f` for SECONDS. Prints increments per second, p50 and p99 latency and the refusals of
# each, and our ratio to PostgreSQL; both counters must equal the updates done (0 lost updates).
# Then a mixed load of small operations (UPDATE of the counter, a 5-row export, an ExecDB-style
# SELECT, in turn) for SECONDS, and the local type against the remote one for a small export and
# an export of ROWS rows. A driver that fails or runs out of time, or a lost update, fails the
# script.
#   bench/server_load.sh [CLIENTS] [SECONDS] [ROWS] [OPERATIONS]    (defaults: 200 20 1000000 100000)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
clients=${1:-200}
seconds=${2:-20}
rows=${3:-1000000}
operations=${4:-100000}
cd "$top"
. bench/common.sh
scripts/setup.sh
bench_packages postgresql-15 postgresql-client-15
scripts/build.sh linux >/dev/null
build="$top/build/linux"
work="$top/bench/out-server"
pg="$top/build/bench-postgres"
pg_bin=/usr/lib/postgresql/15/bin
rm -rf "$work" "$pg"
mkdir -p "$work/data"
data=$(cd "$work/data" && pwd -P)

pg_as=()  # PostgreSQL refuses to run as root
[ "$(id -u)" -ne 0 ] || pg_as=(runuser -u nobody --)
stop_postgres() {
  [ ! -f "$pg/data/postmaster.pid" ] ||
    "${pg_as[@]}" "$pg_bin/pg_ctl" -D "$pg/data" -m immediate -w -t 60 stop >/dev/null 2>&1 || true
}
trap 'stop_qbxd; stop_postgres; rm -rf "$work" "$pg"' EXIT

"$build/qbx" exec "$data" "CREATE TABLE counter (n INTEGER)" "INSERT INTO counter VALUES (0)" \
  "CREATE TABLE items (id INTEGER, name CHAR(20), note MEMO)" \
  "INSERT INTO items WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 20)
   SELECT n, printf('item %d', n), printf('memo of item %d', n) FROM s" >/dev/null
start_qbxd "$data" "$work/qbxd.log" --max-clients $((clients + 8)) \
  --max-pending $((clients + 8)) --max-pending-per-address $((clients + 8))

drive() {  # MODE: runs the load driver bounded in time; its output is in $work/MODE.out
  local status=0
  timeout $((seconds + 120)) "$build/bench/qbx_server_load" "$1" "$data" "$clients" \
    "$operations" "$seconds" >"$work/$1.out" || status=$?
  grep -v '^UPDATES=\|^FIGURES=' "$work/$1.out" || true
  if [ $status -eq 124 ]; then
    echo "the load driver ran out of time ($((seconds + 120)) s): FAILED" >&2
    exit 1
  elif [ $status -ne 0 ]; then
    echo "the load driver failed (status $status)" >&2
    exit 1
  fi
}
counter_check() {  # MODE: the counter must equal the updates the driver counted; then resets it
  local updates counter
  updates=$(sed -n 's/^UPDATES=//p' "$work/$1.out")
  "$build/qbx" select "$data" "$work" COUNT.DBF "SELECT n FROM counter" >/dev/null
  counter=$("$build/qbx" show "$work/COUNT.DBF" --csv | tail -n 1 | tr -d '\r"')
  rm -f "$work/COUNT.DBF" "$work/COUNT.FPT"
  "$build/qbx" exec "$data" "UPDATE counter SET n = 0" >/dev/null
  if [ "$counter" != "$updates" ]; then
    echo "counter $counter != updates done $updates: UPDATES LOST" >&2
    exit 1
  fi
  echo "counter $counter = updates done: 0 lost updates"
}

echo "== hot row: $clients clients through qbxd at $QUILBREX_SERVER, $seconds s"
drive hot
counter_check hot
read -r q_rate q_p50 q_p99 q_refused < <(sed -n 's/^FIGURES=//p' "$work/hot.out")

echo "== the same load against PostgreSQL 15 ($clients connections, pgbench -f, $seconds s)"
mkdir -p "$pg/data"
[ ${#pg_as[@]} -eq 0 ] || chown nobody "$pg" "$pg/data"
"${pg_as[@]}" "$pg_bin/initdb" -D "$pg/data" -U bench --auth=trust -E UTF8 --no-sync >"$pg/initdb.log" ||
  { cat "$pg/initdb.log" >&2; exit 1; }
pg_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >>"$pg/data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $pg_port
unix_socket_directories = '$pg'
max_connections = $((clients + 20))
EOF
"${pg_as[@]}" "$pg_bin/pg_ctl" -D "$pg/data" -l "$pg/data/server.log" -w -t 60 start >/dev/null
psql=("$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U bench -d postgres)
"${psql[@]}" -c "CREATE TABLE counter (n integer); INSERT INTO counter VALUES (0)"
echo "UPDATE counter SET n = n + 1;" >"$pg/update.sql"
mkdir -p "$pg/log"
pg_threads=$((clients < 16 ? clients : 16))
(cd "$pg/log" && timeout $((seconds + 120)) "$pg_bin/pgbench" -n -h 127.0.0.1 -p "$pg_port" \
   -U bench -c "$clients" -j "$pg_threads" -T "$seconds" -f "$pg/update.sql" -l postgres) \
  >"$work/pgbench.out" 2>&1 || { cat "$work/pgbench.out" >&2; echo "pgbench failed" >&2; exit 1; }
p_done=$(sed -n 's/^number of transactions actually processed: \([0-9]*\).*/\1/p' "$work/pgbench.out")
p_failed=$(sed -n 's/^number of failed transactions: \([0-9]*\).*/\1/p' "$work/pgbench.out")
p_rate=$(sed -n 's/^tps = \([0-9.]*\) (without initial connection time)/\1/p' "$work/pgbench.out")
read -r p_p50 p_p99 < <(cat "$pg/log"/pgbench_log.* | awk '{ print $3 / 1000 }' | sort -g |
  awk '{ v[NR] = $1 } END { printf "%.3f %.3f\n", v[int(0.5 * (NR - 1)) + 1], v[int(0.99 * (NR - 1)) + 1] }')
p_counter=$("${psql[@]}" -A -t -c "SELECT n FROM counter")
echo "transactions $p_done, failed ${p_failed:-0}, $p_rate/s, latency p50 $p_p50 ms, p99 $p_p99 ms"
if [ "$p_counter" != "$p_done" ]; then
  echo "PostgreSQL's counter $p_counter != transactions done $p_done" >&2
  exit 1
fi
echo "counter $p_counter = transactions done: 0 lost updates"
stop_postgres

echo "== hot row, $clients clients, $seconds s: ours against PostgreSQL 15"
awk -v qr="$q_rate" -v q50="$q_p50" -v q99="$q_p99" -v qf="$q_refused" \
    -v pr="$p_rate" -v p50="$p_p50" -v p99="$p_p99" -v pf="${p_failed:-0}" '
function nz(x) { return x > 0 ? x : 0.001 }
BEGIN {
  printf "%-20s %12s %12s %8s\n", "", "qbxd", "PostgreSQL", "ratio"
  printf "%-20s %12.0f %12.0f %8.2f   (goal >= 1.0, and >= 2000/s)\n", "increments/s", qr, pr, qr / nz(pr)
  printf "%-20s %12.1f %12.1f %8.2f\n", "p50 latency, ms", q50, p50, q50 / nz(p50)
  printf "%-20s %12.1f %12.1f %8.2f   (goal <= 1.0, and <= 250 ms)\n", "p99 latency, ms", q99, p99, q99 / nz(p99)
  printf "%-20s %12d %12d\n", "refusals", qf, pf
}'

echo "== mixed load: $clients clients, $seconds s"
drive load
counter_check load
echo "server peak memory: $(awk '/VmHWM/ {printf "%.1f MiB", $2 / 1024}' /proc/$server/status)"

echo "== local against remote"
"$build/qbx" exec "$data" "CREATE TABLE big (id INTEGER, name CHAR(20), amount NUMERIC(12,2), notes MEMO)" \
  "INSERT INTO big WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < $rows)
   SELECT n, printf('customer %d', n), (n % 100000) / 100.0, printf('memo %0100d', n) FROM s" \
  >/dev/null
timeout 900 "$build/bench/qbx_server_load" compare "$data" 300
