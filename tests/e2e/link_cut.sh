#!/bin/sh
# Runs one scenario of the Windows host against a native qbxd across a link that can be cut: the
# server in a network namespace of its own, joined to the host's by a veth pair. (The host stays
# in the machine's namespace: Wine makes a program's sockets in its wineserver, which the tests
# share.) Needs root (as CI runs it), ip and nft.
#   link_cut.sh QBXD DATA_DIR WINE HOST SCENARIO
# DATA_DIR is made afresh and shared as Z:\...; the server listens on the link with a key, which
# the host is told as QBX_REMOTE_KEY_FILE. Once the host creates DATA_DIR.cut, the script waits
# until the server has spent CPU time on the host's request (it is at work on it), then drops
# every packet of the server's port on the server's end of the link; the host creates
# DATA_DIR.returned when its call came back. The script fails when the host does, or when the call
# came back later than the host's wait (3 s) and a margin after the cut. Everything it made goes at
# its end, and every wait of it is bounded.
set -u
qbxd=$1 data=$2 wine=$3 host=$4 scenario=$5
[ -x "$qbxd" ] || { echo "link_cut.sh: no native server at $qbxd (build linux first)"; exit 1; }
[ "$(id -u)" = 0 ] || {
  echo "link_cut.sh: makes network namespaces and nftables rules, which needs root: run it as root, as CI does"
  exit 1
}
id=$$
server_ns=qbxws$id server_link=qbxws$id client_link=qbxwc$id
# A /30 of its own for each run, so that runs at once on one machine never share an address.
net="10.233.$(((id / 64) % 256)).$(((id % 64) * 4))"
server_ip="${net%.*}.$((${net##*.} + 1))" client_ip="${net%.*}.$((${net##*.} + 2))" port=6470
wait_s=3 margin_s=12
rm -rf "$data" "$data.cut" "$data.returned" "$data.log" "$data.key"
mkdir -p "$data"
windows() { printf 'Z:%s' "$1" | tr / '\\'; }
client=$(windows "$data")
log="$data.log"
pid=
host_pid=

cleanup() {
  [ -z "$host_pid" ] || kill -9 "$host_pid" 2>/dev/null
  [ -z "$pid" ] || kill -9 "$pid" 2>/dev/null
  ip netns del "$server_ns" 2>/dev/null
  ip link del "$client_link" 2>/dev/null
}
trap cleanup EXIT

if ! { ip netns add "$server_ns" && ip -n "$server_ns" link set lo up &&
       ip link add "$client_link" type veth peer name "$server_link" netns "$server_ns" &&
       ip -n "$server_ns" addr add "$server_ip/30" dev "$server_link" &&
       ip -n "$server_ns" link set "$server_link" up &&
       ip addr add "$client_ip/30" dev "$client_link" && ip link set "$client_link" up; }; then
  echo "link_cut.sh: cannot make the network namespaces"
  exit 1
fi

key="$data.key"
printf 'a key of this test only, long enough for the server\n' >"$key"
chmod 600 "$key"
ip netns exec "$server_ns" "$qbxd" --listen "$server_ip:$port" --share "$client=$data" \
  --key-file "$key" --statement-timeout 0 2>>"$log" &
pid=$!
i=0
until grep -qs 'listening on' "$log"; do
  i=$((i + 1))
  [ $i -le 200 ] || { echo "link_cut.sh: qbxd did not start:"; cat "$log"; exit 1; }
  sleep 0.05
done

export QBX_REMOTE_SERVER="$server_ip:$port" QBX_REMOTE_DATA="$client"
QBX_REMOTE_KEY_FILE=$(windows "$key")
export QBX_REMOTE_KEY_FILE
"$wine" "$host" "$scenario" &
host_pid=$!

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0; }
now_ms() { date +%s%3N; }
busy_from= cut_at= returned_at=
i=0
while kill -0 "$host_pid" 2>/dev/null && [ $i -lt 2400 ]; do
  if [ -z "$cut_at" ] && [ -f "$data.cut" ]; then
    [ -n "$busy_from" ] || busy_from=$(cpu_ticks)
    if [ "$(cpu_ticks)" -gt $((busy_from + 30)) ]; then
      ip netns exec "$server_ns" nft "add table inet qbxcut; add chain inet qbxcut in { type filter hook input priority 0; }; add chain inet qbxcut out { type filter hook output priority 0; }; add rule inet qbxcut in iifname $server_link tcp dport $port drop; add rule inet qbxcut out oifname $server_link tcp sport $port drop" ||
        { echo "link_cut.sh: cannot cut the link"; exit 1; }
      cut_at=$(now_ms)
    fi
  fi
  if [ -n "$cut_at" ] && [ -z "$returned_at" ] && [ -f "$data.returned" ]; then
    returned_at=$(now_ms)
  fi
  i=$((i + 1))
  sleep 0.05
done
if kill -0 "$host_pid" 2>/dev/null; then
  echo "link_cut.sh: the host did not end within 120 s; the server's log:"
  cat "$log"
  exit 1
fi
wait "$host_pid"
status=$?
host_pid=
[ -n "$returned_at" ] || [ ! -f "$data.returned" ] || returned_at=$(now_ms)
if [ $status -ne 0 ]; then
  echo "link_cut.sh: the host failed; the server's log:"
  cat "$log"
  exit "$status"
fi
if [ -z "$cut_at" ] || [ -z "$returned_at" ]; then
  echo "link_cut.sh: the link was never cut while the host's call ran; the server's log:"
  cat "$log"
  exit 1
fi
seconds() { printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)); }
took_ms=$((returned_at - cut_at))
echo "link_cut.sh: the host's call came back $(seconds $took_ms) s after the cut (its wait: $wait_s s)"
if [ $took_ms -gt $(((wait_s + margin_s) * 1000)) ]; then
  echo "link_cut.sh: later than the wait and a margin of $margin_s s"
  exit 1
fi
# The server finds the client gone within the same wait, and stops its statement.
i=0
until grep -qs "disconnect $client_ip" "$log"; do
  i=$((i + 1))
  if [ $i -gt 600 ]; then
    echo "link_cut.sh: the server did not drop the cut client within 30 s:"
    cat "$log"
    exit 1
  fi
  sleep 0.05
done
echo "link_cut.sh: the server dropped it $(seconds $(($(now_ms) - cut_at))) s after the cut or sooner"
exit 0
