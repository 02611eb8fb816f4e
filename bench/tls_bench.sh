#!/usr/bin/env bash
# The TLS benchmark: small round trips over loopback TCP, plain and inside TLS after the handshake,
# and the handshake's own cost. Certificates are made fresh into bench/out/tls_certs and removed
# at the end.
#   bench/tls_bench.sh [ROUND_TRIPS]       (default: 20000)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/setup.sh
scripts/build.sh linux >/dev/null
certs="$top/bench/out/tls_certs"
rm -rf "$certs"
trap 'rm -rf "$certs"; rmdir "$top/bench/out" 2>/dev/null || true' EXIT
sh tests/tls/make_certs.sh "$certs" >/dev/null
build/linux/bench/qbx_tls_bench "$certs" "${1:-20000}"
