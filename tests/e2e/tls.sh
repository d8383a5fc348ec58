#!/usr/bin/env bash
# The service over real TLS under a throwaway certificate authority: trusted
# through SSL_CERT_FILE or SSL_CERT_DIR only, and a refused certificate says why.
set -euo pipefail
source "$REPO_DIR/scripts/lib/refservice.sh"
source "$REPO_DIR/scripts/lib/tls.sh"

tmp=$(mktemp -d)
front_pids=()
cleanup() {
    for TLS_FRONT_PID in "${front_pids[@]}"; do stop_tls_front; done
    stop_refservice
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
expect_eq() { [ "$1" == "$2" ] || fail "$3: got <<$1>> want <<$2>>"; }

make_test_ca "$tmp/ca"
issue_server_cert "$tmp/ca" server "IP:127.0.0.1,DNS:localhost"
issue_server_cert "$tmp/ca" elsewhere "DNS:elsewhere.invalid"
make_test_ca "$tmp/other"
mkdir "$tmp/hashed"
cp "$tmp/ca/ca.pem" "$tmp/hashed/"
openssl rehash "$tmp/hashed"

start_refservice "$REFSERVICE_BIN" --token e2e-token --seed --data-dir "$tmp/data"
start_tls_front "$tmp/ca/server.pem" "$tmp/ca/server.key" "$REFSERVICE_URL"
front_pids+=("$TLS_FRONT_PID")
good=$TLS_FRONT_URL
start_tls_front "$tmp/ca/elsewhere.pem" "$tmp/ca/elsewhere.key" "$REFSERVICE_URL"
front_pids+=("$TLS_FRONT_PID")
wrong_name=$TLS_FRONT_URL

unset SSL_CERT_FILE SSL_CERT_DIR CURL_CA_BUNDLE
export REELBOX_TOKEN=e2e-token HOME=$tmp REELBOX_HOME=$tmp/home

source "$TEST_SOURCE_DIR/e2e/lib/listing.sh"
list_at "$good" SSL_CERT_FILE="$tmp/ca/ca.pem"
expect_eq "$status:$err" "0:" "trusted through SSL_CERT_FILE"
expect_eq "$out" "$seeded_list" "list over TLS"
list_at "$good" SSL_CERT_DIR="$tmp/hashed"
expect_eq "$status:$err" "0:" "trusted through SSL_CERT_DIR"
expect_eq "$out" "$seeded_list" "list over TLS, hashed directory"
list_at "${good/127.0.0.1/localhost}" SSL_CERT_FILE="$tmp/ca/ca.pem"
expect_eq "$status:$err" "0:" "trusted by host name"

# Refusals name the method, the URL and the certificate problem.
refused() {
    local what=$1 server=$2 cause=$3
    expect_eq "$status" 1 "$what: exit status"
    expect_eq "$out" "" "$what: output"
    case "$err" in
        "error: GET \"$server/api/videos\": "*"$cause"*) ;;
        *) fail "$what: <<$err>> does not name <<$cause>>" ;;
    esac
}
list_at "$good"
refused "system authorities only" "$good" "certificate problem: unable to get local issuer certificate"
list_at "$good" SSL_CERT_FILE="$tmp/other/ca.pem"
refused "another private authority" "$good" \
    "certificate problem: unable to get local issuer certificate; SSL_CERT_FILE=\"$tmp/other/ca.pem\""
list_at "$wrong_name" SSL_CERT_FILE="$tmp/ca/ca.pem"
refused "a certificate for another host" "$wrong_name" "no alternative certificate subject name matches target host name '127.0.0.1'"
list_at "$good" SSL_CERT_FILE="$tmp/missing.pem"
refused "a missing bundle" "$good" "; SSL_CERT_FILE=\"$tmp/missing.pem\" does not exist"
echo "ok"
