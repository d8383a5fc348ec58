#!/usr/bin/env bash
# Redirects as users meet them, behind nginx: a service whose http address sends
# everything to https on the same host (301, or 308 so that uploads keep their
# method and body) works with the bearer token kept; a redirect from https back to
# plain http arrives without it. nginx logs the Authorization of every request.
set -euo pipefail
source "$REPO_DIR/scripts/lib/refservice.sh"
source "$REPO_DIR/scripts/lib/tls.sh"
source "$REPO_DIR/scripts/lib/webpeers.sh"

tmp=$(mktemp -d)
trap 'untrust_test_ca; stop_nginx; stop_refservice; rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

make_test_ca "$tmp/ca"
issue_server_cert "$tmp/ca" server "DNS:localhost,IP:127.0.0.1"
start_refservice "$REFSERVICE_BIN" --token e2e-token --seed --data-dir "$tmp/data"

# Ports: 0 http, 301 to https; 1 http, 308 to https; 2 https, the service, and
# /down/... 302 to plain http on 4; 3 https, 302 to https on 2; 4 http, the service.
fronts() {
    local p=("${PEER_PORTS[@]}") service="proxy_pass $REFSERVICE_URL; proxy_http_version 1.1; proxy_request_buffering off;"
    local tls="ssl_certificate $tmp/ca/server.pem; ssl_certificate_key $tmp/ca/server.key;"
    cat <<EOF
  gzip on; gzip_proxied any; gzip_types application/json; gzip_min_length 0;
  server { listen 127.0.0.1:${p[0]}; return 301 https://localhost:${p[2]}\$request_uri; }
  server { listen 127.0.0.1:${p[1]}; return 308 https://localhost:${p[2]}\$request_uri; }
  server {
    listen 127.0.0.1:${p[2]} ssl http2; $tls
    location ~ ^/down(/.*)\$ { return 302 http://localhost:${p[4]}\$1\$is_args\$args; }
    location / { $service }
  }
  server { listen 127.0.0.1:${p[3]} ssl http2; $tls return 302 https://localhost:${p[2]}\$request_uri; }
  server { listen 127.0.0.1:${p[4]}; location / { $service } }
EOF
}
start_nginx "$tmp/nginx" fronts 5
ports=("${PEER_PORTS[@]}")

unset SSL_CERT_FILE SSL_CERT_DIR HTTP_PROXY HTTPS_PROXY http_proxy https_proxy
export REELBOX_TOKEN=e2e-token HOME=$tmp REELBOX_HOME=$tmp/home
use_test_ca "$tmp/ca"
source "$TEST_SOURCE_DIR/e2e/lib/listing.sh"
# The Authorization that nginx logged last for a request to port $1.
logged_auth() {
    grep "^$1 " "$tmp/nginx/access.log" | tail -n 1 | sed 's/.* auth=//'
}

# http to https on the same host, another port: the token goes on.
for front in 0 1; do
    reelbox_at "http://localhost:${ports[$front]}" list
    [ "$status:$err" = "0:" ] || fail "list behind the front on ${ports[$front]}: exit status $status, error <<$err>>"
    [ "$out" = "$seeded_list" ] || fail "list behind the front on ${ports[$front]}: <<$out>>"
    [ "$(logged_auth "${ports[2]}")" = "Bearer e2e-token" ] || fail "the https hop got no token"
done
reelbox_at "http://localhost:${ports[0]}" show demo-intro
[ "$status" = 0 ] || fail "show behind the 301 front: exit status $status, error <<$err>>"
case "$out" in *"Welcome to reelbox"*) ;; *) fail "show behind the 301 front: <<$out>>" ;; esac

# https to https on another port: kept.
reelbox_at "https://localhost:${ports[3]}" list
[ "$status:$out" = "0:$seeded_list" ] || fail "https to https, other port: exit status $status, error <<$err>>"

# https to plain http on the same host: dropped, so the service refuses the request.
reelbox_at "https://localhost:${ports[2]}/down" list
[ "$status" = 1 ] || fail "https to http: exit status $status, output <<$out>>"
[ "$err" = "error: /api/videos: 401 missing bearer token" ] || fail "https to http: <<$err>>"
[ "$(logged_auth "${ports[4]}")" = "-" ] || fail "the token went to plain http: $(logged_auth "${ports[4]}")"
# 308 keeps the method and the body: an upload of two chunks, each sent again to https.
head -c $((8 * 1024 * 1024 + 4096)) /dev/urandom >"$tmp/clip.mp4"
reelbox_at "http://localhost:${ports[1]}" upload "$tmp/clip.mp4"
[ "$status" = 0 ] || fail "upload behind the 308 front: exit status $status, error <<$err>>"
case "$out" in "Video "*" created"*) ;; *) fail "upload behind the 308 front: <<$out>>" ;; esac
for chunk in 0 1; do
    grep -q "^${ports[1]} PUT /api/uploads/.*/chunks/$chunk auth=Bearer e2e-token$" "$tmp/nginx/access.log" ||
        fail "chunk $chunk did not meet the 308 front"
    grep -q "^${ports[2]} PUT /api/uploads/.*/chunks/$chunk auth=Bearer e2e-token$" "$tmp/nginx/access.log" ||
        fail "chunk $chunk did not arrive over https with its token"
done
cmp -s "$tmp/clip.mp4" "$(ls "$tmp/data/"*.bin)" || fail "the stored upload differs from the file"
echo "ok"
