#!/usr/bin/env bash
# The local type, the plain remote type and the Internet type: a native qbxd on free loopback
# ports listens both plain and for TLS (a certificate for localhost made for the run by
# tests/tls/make_certs.sh); small SelectDB round trips (open + convert of 5 rows) through each type
# after the connect, RUNS runs of ROUNDS calls of each type, one of each in turn, the medians, the
# ratios and the ratio of each run; and the connect of the two served types (its difference: the
# handshake). With BEFORE set to a folder that holds the qbxd and qbx_server_load of another build
# (an older one), the same runs are made with those first, then with this build's.
#   [BEFORE=DIR] bench/tls_select_bench.sh [ROUNDS] [RUNS]     (defaults: 200 9)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-200}
runs=${2:-9}
before=${BEFORE:-}
cd "$top"
. bench/common.sh
scripts/setup.sh
scripts/build.sh linux >/dev/null
build="$top/build/linux"
if [ -n "$before" ]; then
  before=$(cd "$before" && pwd)
  for program in qbxd qbx_server_load; do
    [ -x "$before/$program" ] || { echo "no $program in $before" >&2; exit 2; }
  done
fi
work=$(mktemp -d)
trap 'stop_qbxd; rm -rf "$work"' EXIT
mkdir -p "$work/data"
sh tests/tls/make_certs.sh "$work/certs" >/dev/null
data="$work/data"
"$build/qbx" exec "$data" "CREATE TABLE items (id INTEGER, name CHAR(20), note MEMO)" \
  "INSERT INTO items WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 20)
   SELECT n, printf('item %d', n), printf('memo of item %d', n) FROM s" >/dev/null

types() {  # WHAT QBXD QBX_SERVER_LOAD
  qbxd_program=$2
  start_qbxd "$data" "$work/qbxd.log" --listen-tls 127.0.0.1:0 \
    --tls-cert "$work/certs/localhost.pem" --tls-key "$work/certs/localhost.key"
  tls_port=$(grep -o 'listening for TLS on 127.0.0.1:[0-9]*' "$work/qbxd.log" | sed 's/.*://')
  export QUILBREX_INTERNET_SERVER="localhost:$tls_port"
  export QUILBREX_INTERNET_CA="$work/certs/ca.pem"
  echo "== $1: local, remote at $QUILBREX_SERVER, Internet at $QUILBREX_INTERNET_SERVER (P-256 certificate)"
  timeout 900 "$3" types "$data" "$rounds" "$runs"
  stop_qbxd
}
[ -z "$before" ] || types "before ($before)" "$before/qbxd" "$before/qbx_server_load"
types "this build" "$build/qbxd" "$build/bench/qbx_server_load"
