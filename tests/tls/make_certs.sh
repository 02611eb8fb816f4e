#!/bin/sh
# Makes the certificates the TLS tests use, into DIR (created; never inside the source tree):
# two CAs, and server certificates with their keys: for localhost (EC and RSA keys), for another
# host name, expired, and one for localhost from the second CA. Keys are readable by the owner only.
#   tests/tls/make_certs.sh DIR
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
umask 077
ec="-newkey ec -pkeyopt ec_paramgen_curve:P-256"

ca() {  # name
  openssl req -x509 $ec -nodes -keyout "$1.key" -out "$1.pem" -days 30 -subj "/CN=$1 test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    2>/dev/null
}

server() {  # name, host name, CA, days, key options...
  name=$1 host=$2 signer=$3 days=$4
  shift 4
  openssl req "$@" -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=$host" 2>/dev/null
  printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    "$host" >"$name.ext"
  openssl x509 -req -in "$name.csr" -CA "$signer.pem" -CAkey "$signer.key" -CAcreateserial \
    -days "$days" -extfile "$name.ext" -out "$name.pem" 2>/dev/null
  rm -f "$name.csr" "$name.ext"
}

ca ca
ca other_ca
server localhost localhost ca 30 $ec
server localhost_rsa localhost ca 30 -newkey rsa:2048
server elsewhere elsewhere.example ca 30 $ec
server expired localhost ca -1 $ec
server other_ca_localhost localhost other_ca 30 $ec
chmod 644 ./*.pem
