#!/usr/bin/env bash
# The Windows program trusts the Windows certificate store only: a refused
# certificate says so when SSL_CERT_FILE or SSL_CERT_DIR is set, which curl
# builds would have used, and an authority added to the user's Root store is
# trusted.
set -euo pipefail
if [ -z "${REELBOX_UNDER_WINE:-}" ]; then
    echo "skipped: Windows only (other builds use SSL_CERT_FILE and SSL_CERT_DIR, tls.sh)"
    exit 77
fi
source "$REPO_DIR/scripts/lib/refservice.sh"
source "$REPO_DIR/scripts/lib/tls.sh"

tmp=$(mktemp -d)
trap 'untrust_test_ca; stop_tls_front; stop_refservice; rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

make_test_ca "$tmp/ca"
issue_server_cert "$tmp/ca" server "IP:127.0.0.1,DNS:localhost"
start_refservice "$REFSERVICE_BIN" --token e2e-token --seed --data-dir "$tmp/data"
start_tls_front "$tmp/ca/server.pem" "$tmp/ca/server.key" "$REFSERVICE_URL"
unset SSL_CERT_FILE SSL_CERT_DIR
export REELBOX_TOKEN=e2e-token HOME=$tmp REELBOX_HOME=$tmp/home REELBOX_SERVER=$TLS_FRONT_URL

store="not used on Windows: add the certificate authority to the Windows certificate store"
# Runs reelbox list with the environment assignments given; the error line must
# start with the request and end with the note wanted (nothing, when empty).
refused_with_note() {
    local note=$1 err status=0
    shift
    env "$@" "$REELBOX_BIN" list >/dev/null 2>"$tmp/err" || status=$?
    err=$(cat "$tmp/err")
    [ "$status" -eq 1 ] || fail "$*: exit status $status, error <<$err>>"
    case "$err" in
        "error: GET \"$TLS_FRONT_URL/api/videos\": "*) ;;
        *) fail "$*: <<$err>> does not name the request" ;;
    esac
    if [ -z "$note" ]; then
        case "$err" in *"Windows certificate store"*) fail "no variable set, yet <<$err>>" ;; esac
    else
        case "$err" in *"$note") ;; *) fail "$*: <<$err>> does not end in <<$note>>" ;; esac
    fi
}
refused_with_note ""
refused_with_note "; SSL_CERT_FILE is $store" SSL_CERT_FILE="$tmp/ca/ca.pem"
refused_with_note "; SSL_CERT_DIR is $store" SSL_CERT_DIR="$tmp/ca"
refused_with_note "; SSL_CERT_FILE and SSL_CERT_DIR are $store" SSL_CERT_FILE="$tmp/ca/ca.pem" SSL_CERT_DIR="$tmp/ca"

# Trusted through the store, the same service lists its videos.
trust_test_ca "$tmp/ca"
want_list="demo-draft  processing unlisted   Draft & notes
demo-intro  ready     public     Welcome to reelbox"
listed_at() {
    local status=0 out
    out=$(REELBOX_SERVER=$1 "$REELBOX_BIN" list 2>"$tmp/err") || status=$?
    [ "$status:$(cat "$tmp/err")" = "0:" ] || fail "$1: exit status $status, error <<$(cat "$tmp/err")>>"
    [ "$out" = "$want_list" ] || fail "$1: listed <<$out>>"
}
listed_at "${TLS_FRONT_URL/127.0.0.1/localhost}"
echo "skipped: trusted by address, https://127.0.0.1 (Wine does not match IP addresses in certificates)"
echo "ok"
