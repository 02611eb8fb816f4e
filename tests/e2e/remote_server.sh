#!/bin/sh
# Runs one remote scenario of the Windows host against a native qbxd on a free loopback port:
#   remote_server.sh QBXD DATA_DIR WINE HOST SCENARIO [CERT_DIR CERT_NAME]
# DATA_DIR is made afresh and shared as Z:\... (how Wine's programs see it). With CERT_DIR (made
# by tests/tls/make_certs.sh) the server also listens for TLS on another free port, presenting
# CERT_NAME.pem; the host is told that port as localhost:PORT and the CA file CERT_DIR/ca.pem.
# While the host runs, a file DATA_DIR.kill makes this script kill the server, DATA_DIR.restart
# start it again on the same ports; each file is removed when done. With QBX_HOSTS=N (2 or more)
# N hosts run the scenario at once, each told its QBX_HOST_INDEX (1 to N), each for at most
# QBX_HOST_SECONDS (default 100); the script fails when any of them does.
set -u
qbxd=$1 data=$2 wine=$3 host=$4 scenario=$5 certs=${6:-} cert=${7:-}
[ -x "$qbxd" ] || { echo "remote_server.sh: no native server at $qbxd (build linux first)"; exit 1; }
rm -rf "$data" "$data.kill" "$data.restart" "$data.log" "$data.pid"
mkdir -p "$data"
client="Z:$(printf '%s' "$data" | tr / '\\')"
log="$data.log"
pid=

listeners=1
[ -z "$certs" ] || listeners=2
listening() { grep -s 'listening' "$log" | wc -l; }

start_server() {  # port, TLS port (0 for a free one)
  before=$(listening)
  if [ -n "$certs" ]; then
    set -- "$1" --listen-tls "127.0.0.1:$2" --tls-cert "$certs/$cert.pem" \
      --tls-key "$certs/$cert.key"
  else
    set -- "$1"
  fi
  port_=$1
  shift
  "$qbxd" --listen "127.0.0.1:$port_" "$@" --share "$client=$data" 2>>"$log" &
  pid=$!
  echo "$pid" >"$data.pid"
  i=0
  while [ "$(listening)" -lt $((before + listeners)) ]; do
    i=$((i + 1))
    # Up to 30 s: the tests run beside others, on a machine that may be busy.
    [ $i -le 600 ] || { echo "remote_server.sh: qbxd did not start:"; cat "$log"; exit 1; }
    sleep 0.05
  done
}

start_server 0 0
port=$(grep -o 'listening on 127.0.0.1:[0-9]*' "$log" | head -n 1 | sed 's/.*://')
export QBX_REMOTE_SERVER="127.0.0.1:$port" QBX_REMOTE_DATA="$client"
tls_port=0
if [ -n "$certs" ]; then
  tls_port=$(grep -o 'listening for TLS on 127.0.0.1:[0-9]*' "$log" | head -n 1 | sed 's/.*://')
  export QBX_INTERNET_SERVER="localhost:$tls_port"
  export QBX_INTERNET_CA="Z:$(printf '%s' "$(cd "$certs" && pwd)/ca.pem" | tr / '\\')"
fi

(
  i=0
  while [ $i -lt 1200 ]; do
    if [ -f "$data.kill" ]; then
      kill -9 "$pid" 2>/dev/null
      rm -f "$data.kill"
    fi
    if [ -f "$data.restart" ]; then
      start_server "$port" "$tls_port"
      rm -f "$data.restart"
    fi
    i=$((i + 1))
    sleep 0.05
  done
) &
watcher=$!

hosts=${QBX_HOSTS:-1}
if [ "$hosts" -le 1 ]; then
  "$wine" "$host" "$scenario"
  status=$?
else
  export QBX_HOSTS="$hosts"
  pids=
  i=1
  while [ $i -le "$hosts" ]; do
    QBX_HOST_INDEX=$i timeout -k 5 "${QBX_HOST_SECONDS:-100}" "$wine" "$host" "$scenario" \
      >"$data.host$i" 2>&1 &
    pids="$pids $!"
    i=$((i + 1))
  done
  status=0
  i=1
  for p in $pids; do
    wait "$p"
    s=$?
    echo "== host $i of $hosts (exit $s)"
    cat "$data.host$i"
    [ $s -eq 0 ] || status=1
    i=$((i + 1))
  done
fi
kill "$watcher" 2>/dev/null
# The watcher may have started the server again: its id is in the file.
kill "$(cat "$data.pid")" 2>/dev/null
wait 2>/dev/null
[ $status -eq 0 ] || { echo "== qbxd log"; cat "$log"; }
exit $status
