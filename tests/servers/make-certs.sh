#!/usr/bin/env bash
# Makes the throwaway CA and server certificates shared by the test servers:
#   ca.pem                     the CA that tests trust through SSL_CERT_FILE
#   server.pem / server.key    for localhost, 127.0.0.1 and ::1
#   other.pem / other.key      only for "otherhost" (a certificate for another host name)
# Usage: make-certs.sh <folder>. Safe to run concurrently: the first caller makes them.
set -euo pipefail
dir=$1
mkdir -p "$dir"
exec 9>"$dir/.lock"
flock -w 60 9
if [ -s "$dir/ca.pem" ] && [ -s "$dir/server.pem" ] && [ -s "$dir/other.pem" ] &&
   openssl x509 -checkend 86400 -noout -in "$dir/server.pem" >/dev/null 2>&1; then
  exit 0
fi
work=$(mktemp -d "$dir/.make.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
  -subj "/CN=velto test servers CA" -keyout ca.key -out ca.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
leaf() {  # leaf <name> <common name> <subjectAltName>
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$2" \
    -keyout "$1.key" -out "$1.csr" 2>/dev/null
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' "$3" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -sha256 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}
leaf server localhost "DNS:localhost,IP:127.0.0.1,IP:::1"
leaf other otherhost "DNS:otherhost"
chmod 644 ./*.pem
chmod 600 ./*.key
mv server.pem server.key other.pem other.key "$dir/"
mv ca.pem "$dir/ca.pem"
