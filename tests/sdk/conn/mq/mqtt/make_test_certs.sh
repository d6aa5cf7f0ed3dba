#!/usr/bin/env bash
# Makes throwaway TLS material for the MQTT TLS tests in the directory $1: two authorities
# (ca, other-ca), server certificates for 127.0.0.1 and localhost (server and expired from ca,
# other-server from other-ca), a client certificate from ca, and a file that is no PEM at all.
# EC P-256 keys, valid for two days (expired: ended a day before it began); the test deletes them.
set -euo pipefail
cd "$1"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

authority() {  # name
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -days 2 -subj "/CN=tcd test $1" -out "$1.pem"
}

issue() {  # name issuer days extension
  key "$1.key"
  openssl req -new -key "$1.key" -subj "/CN=tcd test $1" -out "$1.csr"
  printf '%s\n' "$4" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days "$3" \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

server='subjectAltName=IP:127.0.0.1,DNS:localhost'
authority ca
authority other-ca
issue server ca 2 "$server"
issue expired ca -1 "$server"
issue other-server other-ca 2 "$server"
issue client ca 2 'extendedKeyUsage=clientAuth'
printf 'not a certificate\n' >garbage.pem
# mosquitto reads them after dropping to its own user.
chmod 0755 .
chmod 0644 ./*.pem ./*.key
