#!/usr/bin/env bash
# The local type, the plain remote type and the Internet type: a native qbxd on free loopback
# ports listens both plain and for TLS (a certificate for localhost made for the run by
# tests/tls/make_certs.sh); small SelectDB round trips (open + convert of 5 rows) through each type
# after the connect, RUNS runs of ROUNDS calls of each type, one of each in turn, the medians, the
# ratios and the ratio of each run; and the connect of the two served types (its difference: the
# handshake). Then the whole SelectDB through the exports, as a host calls it, the local type
# against the remote one in turn (blocks of 5 calls on an open database, 12 rounds a run):
# through the native library, and through the DLL under Wine (the same driver as a Windows
# program) unless --no-wine is given.
# With BEFORE set to a folder that holds the qbxd and qbx_server_load of another build (an older
# one), and beside them, when there, its libquilbrexAds.so.1 and quilbrexAds.dll, the same runs
# are made with those first, then with this build's.
#   [BEFORE=DIR] bench/tls_select_bench.sh [ROUNDS] [RUNS] [--no-wine]     (defaults: 200 9)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-200}
runs=${2:-9}
wine_too=yes
[ "${3:-}" != "--no-wine" ] || wine_too=no
before=${BEFORE:-}
cd "$top"
. bench/common.sh
scripts/setup.sh
if [ $wine_too = yes ]; then scripts/build.sh linux win32 >/dev/null; else scripts/build.sh linux >/dev/null; fi
build="$top/build/linux"
if [ -n "$before" ]; then
  before=$(cd "$before" && pwd)
  for program in qbxd qbx_server_load; do
    [ -x "$before/$program" ] || { echo "no $program in $before" >&2; exit 2; }
  done
fi
work=$(mktemp -d)
trap 'stop_qbxd; stop_wine; rm -rf "$work"' EXIT
mkdir -p "$work/data" "$work/dest"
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

unset QUILBREX_INTERNET_SERVER QUILBREX_INTERNET_CA
export_rounds=$((runs * 12))
if [ $wine_too = yes ]; then
  start_wine
fi
exports() {  # WHAT QBXD LIBRARY_DIR DLL
  qbxd_program=$2
  # The Windows program names the data directory by its drive.
  start_qbxd "$data" "$work/qbxd.log" --share "$(wine_path "$data")=$data"
  echo "== $1: SelectDB through the exports, local and remote at $QUILBREX_SERVER, in turn"
  echo "native library:"
  LD_LIBRARY_PATH=$3 timeout 900 "$build/bench/qbx_select_types" "$data" "$work/dest" \
    "$QUILBREX_SERVER" "$export_rounds" 5
  if [ $wine_too = yes ] && [ -n "$4" ]; then
    # The driver beside the DLL to measure: a Windows program loads the DLL of its own folder.
    rm -rf "$work/win" && mkdir -p "$work/win"
    cp "$top/build/win32/qbx_select_types.exe" "$4" "$work/win/"
    echo "the DLL under Wine:"
    timeout 900 wine "$work/win/qbx_select_types.exe" "$(wine_path "$data")" \
      "$(wine_path "$work/dest")" "$QUILBREX_SERVER" "$export_rounds" 5 </dev/null
  fi
  stop_qbxd
}
if [ -n "$before" ]; then
  before_dll=""
  [ ! -f "$before/quilbrexAds.dll" ] || before_dll="$before/quilbrexAds.dll"
  before_lib="$build"
  [ ! -f "$before/libquilbrexAds.so.1" ] || before_lib="$before"
  exports "before ($before)" "$before/qbxd" "$before_lib" "$before_dll"
fi
exports "this build" "$build/qbxd" "$build" "$top/build/win32/quilbrexAds.dll"
