# shellcheck shell=bash
# A certificate authority of a test's own and a server certificate it signs, for an HTTPS
# stand-in of the release server. Sourced.

# make_test_pki DIR HOST CA_NAME: DIR/ca.key and DIR/ca.crt (the CA, named CA_NAME), and
# DIR/srv.key and DIR/srv.crt (HOST's certificate), valid for two days.
make_test_pki() {
  local dir=$1 host=$2 ca_name=$3
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$ca_name" \
    -keyout "$dir/ca.key" -out "$dir/ca.crt" 2>/dev/null || return 1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$host" -keyout "$dir/srv.key" \
    -out "$dir/srv.csr" 2>/dev/null || return 1
  printf 'subjectAltName=DNS:%s\n' "$host" >"$dir/ext"
  openssl x509 -req -in "$dir/srv.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/ext" -out "$dir/srv.crt" 2>/dev/null
}
