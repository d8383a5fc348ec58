#!/usr/bin/env bash
# Through squid with Basic authentication, as a corporate network has it: the
# service's names resolve only at the proxy, so a request that does not take the
# proxy fails. HTTP_PROXY and HTTPS_PROXY (upper case) are read on every build,
# their credentials answer the proxy and never show in a message, loopback goes
# straight, and the bearer token keeps to its host behind the proxy too.
set -euo pipefail
source "$REPO_DIR/scripts/lib/refservice.sh"
source "$REPO_DIR/scripts/lib/tls.sh"
source "$REPO_DIR/scripts/lib/webpeers.sh"

tmp=$(mktemp -d)
trap 'untrust_test_ca; stop_squid; stop_nginx; stop_refservice; rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

make_test_ca "$tmp/ca"
issue_server_cert "$tmp/ca" server "DNS:videos.test,DNS:api.videos.test"
start_refservice "$REFSERVICE_BIN" --token e2e-token --seed --data-dir "$tmp/data"

# Port 0: http, by name; videos.test/to-api/... redirects to api.videos.test and
# api.videos.test/to-parent/... back to videos.test. Port 1: https for videos.test.
sites() {
    local p=("${PEER_PORTS[@]}") service="proxy_pass $REFSERVICE_URL; proxy_http_version 1.1;"
    cat <<EOF
  server {
    listen 127.0.0.1:${p[0]}; server_name videos.test;
    location ~ ^/to-api(/.*)\$ { return 302 http://api.videos.test:${p[0]}\$1\$is_args\$args; }
    location / { $service }
  }
  server {
    listen 127.0.0.1:${p[0]}; server_name api.videos.test;
    location ~ ^/to-parent(/.*)\$ { return 302 http://videos.test:${p[0]}\$1\$is_args\$args; }
    location / { $service }
  }
  server {
    listen 127.0.0.1:${p[1]} ssl; server_name videos.test;
    ssl_certificate $tmp/ca/server.pem; ssl_certificate_key $tmp/ca/server.key;
    location / { $service }
  }
EOF
}
start_nginx "$tmp/nginx" sites 2
http_port=${PEER_PORTS[0]} https_port=${PEER_PORTS[1]}
start_squid "127.0.0.1 videos.test api.videos.test" alice 's3cret/pw'
proxy="http://alice:s3cret%2Fpw@127.0.0.1:$SQUID_PORT"

unset SSL_CERT_FILE SSL_CERT_DIR http_proxy https_proxy no_proxy NO_PROXY ALL_PROXY all_proxy
export REELBOX_TOKEN=e2e-token HOME=$tmp REELBOX_HOME=$tmp/home
use_test_ca "$tmp/ca"
source "$TEST_SOURCE_DIR/e2e/lib/listing.sh"
squid_log() { cat "$SQUID_DIR/access.log"; }
listed() {
    [ "$status:$err" = "0:" ] || fail "$1: exit status $status, error <<$err>>"
    [ "$out" = "$seeded_list" ] || fail "$1: listed <<$out>>"
}

# Plain http through the proxy named in upper case only.
list_at "http://videos.test:$http_port" HTTP_PROXY="$proxy"
listed "HTTP_PROXY"
grep -q "^GET http://videos.test:$http_port/api/videos 200 " <(squid_log) || fail "not through squid: $(squid_log)"
if [ -z "${REELBOX_UNDER_WINE:-}" ]; then
    # curl sends the credentials with the first request; WinHTTP waits to be asked.
    ! grep -q " 407 " <(squid_log) || fail "the proxy had to ask for the credentials: $(squid_log)"
fi

# https through the proxy's tunnel. The CONNECT carries no bearer token.
tunnel() {
    : >"$SQUID_DIR/access.log"
    list_at "https://videos.test:$https_port" HTTPS_PROXY="$1"
    listed "HTTPS_PROXY $2"
    connect=$(grep "^CONNECT videos.test:$https_port 200 " <(squid_log)) || fail "$2: no tunnel through squid: $(squid_log)"
    if [ -n "${REELBOX_UNDER_WINE:-}" ]; then
        echo "skipped: no token in the CONNECT (Wine copies a request's own headers, Authorization included, into it)"
    else
        [ "${connect##* auth=}" = "-" ] || fail "$2: the CONNECT carried <<${connect##* auth=}>>"
    fi
}
tunnel "http://127.0.0.1:$SQUID_OPEN_PORT" "without credentials"
if [ -n "${REELBOX_UNDER_WINE:-}" ]; then
    echo "skipped: https through a proxy that asks for credentials (Wine starts TLS on the connection its CONNECT was refused on)"
else
    tunnel "$proxy" "with credentials"
fi

# A wrong password gets the proxy's refusal, which names neither it nor the user's.
list_at "http://videos.test:$http_port" HTTP_PROXY="http://alice:n0t-the-one@127.0.0.1:$SQUID_PORT"
[ "$status" = 1 ] || fail "wrong password: exit status $status"
case "$err" in "error: /api/videos: 407 "*) ;; *) fail "wrong password: <<${err:0:200}>>" ;; esac
case "$err" in *n0t-the-one*) fail "wrong password: the password shows in <<$err>>" ;; esac

# Loopback goes straight, whatever the variables say.
: >"$SQUID_DIR/access.log"
list_at "http://127.0.0.1:$http_port" HTTP_PROXY="http://alice:n0t-the-one@127.0.0.1:$SQUID_PORT"
listed "loopback"
[ -z "$(squid_log)" ] || fail "loopback went through the proxy: $(squid_log)"

# Behind the proxy, the token goes on to a subdomain and not to its parent.
list_at "http://videos.test:$http_port/to-api" HTTP_PROXY="$proxy"
listed "to a subdomain"
list_at "http://api.videos.test:$http_port/to-parent" HTTP_PROXY="$proxy"
[ "$status:$err" = "1:error: /api/videos: 401 missing bearer token" ] || fail "to the parent domain: $status <<$err>>"
echo "ok"
