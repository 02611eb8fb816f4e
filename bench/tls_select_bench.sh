#!/usr/bin/env bash
# The Internet type against the plain remote type: a native qbxd on free loopback ports listens
# both plain and for TLS (a certificate for localhost made for the run by tests/tls/make_certs.sh);
# small SelectDB round trips (open + convert of 5 rows) through each type after the connect, best
# of RUNS runs of ROUNDS, the ratio, and the connect of each (its difference: the handshake).
#   bench/tls_select_bench.sh [ROUNDS] [RUNS]     (defaults: 500 5)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-500}
runs=${2:-5}
cd "$top"
scripts/setup.sh
scripts/build.sh linux >/dev/null
build="$top/build/linux"
work=$(mktemp -d)
server=
trap '[ -z "$server" ] || kill $server 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/data"
sh tests/tls/make_certs.sh "$work/certs"
data="$work/data"
"$build/qbx" exec "$data" "CREATE TABLE items (id INTEGER, name CHAR(20), note MEMO)" \
  "INSERT INTO items WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 20)
   SELECT n, printf('item %d', n), printf('memo of item %d', n) FROM s" >/dev/null

"$build/qbxd" --listen 127.0.0.1:0 --listen-tls 127.0.0.1:0 --tls-cert "$work/certs/localhost.pem" \
  --tls-key "$work/certs/localhost.key" --share "$data=$data" 2>"$work/qbxd.log" &
server=$!
for _ in $(seq 100); do grep -q 'listening for TLS on' "$work/qbxd.log" && break; sleep 0.05; done
export QUILBREX_SERVER=$(grep -o 'listening on 127.0.0.1:[0-9]*' "$work/qbxd.log" | sed 's/.*on //')
tls_port=$(grep -o 'listening for TLS on 127.0.0.1:[0-9]*' "$work/qbxd.log" | sed 's/.*://')
export QUILBREX_INTERNET_SERVER="localhost:$tls_port"
export QUILBREX_INTERNET_CA="$work/certs/ca.pem"
echo "== remote at $QUILBREX_SERVER, Internet at $QUILBREX_INTERNET_SERVER (P-256 certificate)"
timeout 600 "$build/bench/qbx_server_load" tls "$data" "$rounds" "$runs"
