#!/usr/bin/env bash
# Makes a throw-away CA and a server certificate for 127.0.0.1, localhost and any further
# addresses given in the given folder: ca.pem, ca.key, server.pem, server.key. Test
# certificates are never committed.
set -euo pipefail
out=${1:?usage: make-certs.sh <folder> [address...]}
shift
names="IP:127.0.0.1,DNS:localhost"
for address in "$@"; do names="$names,IP:$address"; done
mkdir -p "$out"
cd "$out"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=devcloud test CA" \
    -keyout ca.key -out ca.pem 2> /dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout server.key -out server.csr 2> /dev/null
printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$names" > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile server.ext -out server.pem 2> /dev/null
rm -f server.csr server.ext ca.srl
