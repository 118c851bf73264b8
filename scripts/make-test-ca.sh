#!/usr/bin/env bash
# Makes the test suite's certificate authority in the given folder (once: existing files are kept):
#   ca.pem               the CA certificate, compiled into test builds as their one extra trusted CA
#   ca-key.pem           its key
#   server.pem/-key.pem  a server certificate it signs for localhost, 127.0.0.1 and ::1
#   other.pem/-key.pem   a certificate it signs for elsewhere.test only (name-mismatch tests)
# Only loopback test servers present these certificates.
set -euo pipefail
dir=${1:?usage: make-test-ca.sh FOLDER}
if [ -s "$dir/ca.pem" ] && [ -s "$dir/server.pem" ] && [ -s "$dir/other.pem" ]; then
  exit 0
fi
mkdir -p "$(dirname "$dir")"
work=$(mktemp -d "$dir.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out ca-key.pem 2>/dev/null
openssl req -x509 -new -key ca-key.pem -sha256 -days 3650 -subj "/CN=Quendra test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out ca.pem

# issue NAME SUBJECT_ALT_NAMES
issue() {
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1-key.pem" 2>/dev/null
  openssl req -new -key "$1-key.pem" -subj "/CN=$1" -out "$1.csr"
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' \
    "$2" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca-key.pem -CAcreateserial -sha256 -days 3650 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
issue server "DNS:localhost,IP:127.0.0.1,IP:::1"
issue other "DNS:elsewhere.test"
rm -f ca.srl
chmod 0644 ca.pem server.pem other.pem
chmod 0600 ca-key.pem server-key.pem other-key.pem

# Into place in one step, so a concurrent configure never sees half a set.
if [ -e "$dir" ]; then rm -rf "$dir"; fi
mv "$work" "$dir"
chmod 0755 "$dir"
trap - EXIT
