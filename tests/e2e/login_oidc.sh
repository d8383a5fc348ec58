#!/usr/bin/env bash
# Browser sign-in against real peers: the oidc-provider OpenID provider, a headless
# chromium driven by playwright-core (reached through a test xdg-open), and the
# standalone reference service. Then a refresh that rotates the saved token, and
# an expired grant that fails without a terminal.
# With E2E_TLS=1 the provider and the service speak https under a throwaway
# certificate authority that the program trusts through SSL_CERT_FILE.
set -euo pipefail
source "$REPO_DIR/scripts/lib/refservice.sh"
source "$REPO_DIR/scripts/lib/tls.sh"

peers=$TEST_SOURCE_DIR/peers
[ -d "$peers/node_modules/oidc-provider" ] || { echo "npm test peers missing: run scripts/setup.sh --test" >&2; exit 1; }

tmp=$(mktemp -d)
cleanup() {
    stop_tls_front
    stop_refservice
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    echo "--- browser log" >&2; cat "$tmp/browser.log" >&2 2>/dev/null || true
    echo "--- provider log" >&2; cat "$tmp/idp.log" >&2 2>/dev/null || true
    exit 1
}
expect_eq() { [ "$1" == "$2" ] || fail "$3: got <<$1>> want <<$2>>"; }

unset REELBOX_TOKEN REELBOX_SERVER REELBOX_ISSUER REELBOX_CLIENT_ID USE_ASPIRE SSL_CERT_FILE SSL_CERT_DIR
export HOME=$tmp REELBOX_HOME=$tmp/home/.reelbox

if [ "${E2E_TLS:-}" = 1 ]; then
    make_test_ca "$tmp/ca"
    issue_server_cert "$tmp/ca" server "IP:127.0.0.1"
    # TLS_CERT and TLS_KEY switch the provider to https.
    export SSL_CERT_FILE=$tmp/ca/ca.pem TLS_CERT=$tmp/ca/server.pem TLS_KEY=$tmp/ca/server.key
fi
curl() { command curl ${SSL_CERT_FILE:+--cacert "$SSL_CERT_FILE"} "$@"; }

# The provider announces itself like the reference service does.
start_refservice node "$peers/oidc_provider.mjs" 2>"$tmp/idp.log" || fail "identity provider did not start"
issuer=$REFSERVICE_URL

start_refservice "$REFSERVICE_BIN" --accept-any-token --data-dir "$tmp/data"
server=$REFSERVICE_URL
if [ "${E2E_TLS:-}" = 1 ]; then
    start_tls_front "$TLS_CERT" "$TLS_KEY" "$server" || fail "TLS front did not start"
    server=$TLS_FRONT_URL
    case "$issuer $server" in https://*" "https://*) ;; *) fail "not over TLS: $issuer $server" ;; esac
fi

# The program opens the browser with xdg-open; this one signs in as "ada".
mkdir -p "$tmp/bin"
cat >"$tmp/bin/xdg-open" <<SH
#!/bin/sh
exec node "$peers/browser_login.mjs" "\$1" ada >>"$tmp/browser.log" 2>&1
SH
chmod +x "$tmp/bin/xdg-open"
export PATH=$tmp/bin:$PATH

cred=$REELBOX_HOME/cred.json
field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$cred" "$1"; }

# Sign in.
# The sign-in would wait five minutes for a browser that failed; fail sooner.
REELBOX_ISSUER=$issuer timeout 120 "$REELBOX_BIN" login --server "$server/" >"$tmp/out" 2>"$tmp/err" || fail "login failed: $(cat "$tmp/err")"
expect_eq "$(cat "$tmp/out")" "Logged in to $server as Ada Lovelace
Upload your first video with: reelbox upload <file>" "greeting"
grep -q "^  $issuer/auth?client_id=tarnwell-video-desktop&code_challenge=" "$tmp/err" || fail "sign-in prompt: $(cat "$tmp/err")"
grep -q "warning" "$tmp/err" && fail "verification warning: $(cat "$tmp/err")"

expect_eq "$(stat -c %a "$REELBOX_HOME")" "700" "directory mode"
expect_eq "$(stat -c %a "$cred")" "600" "cred.json mode"
expect_eq "$(tail -c 1 "$cred" | od -An -c | tr -d ' ')" "}" "no newline after the closing brace"
expect_eq "$(python3 -c 'import json,sys; print(list(json.load(open(sys.argv[1]))))' "$cred")" \
    "['host', 'issuer', 'clientId', 'sub', 'displayName', 'refreshToken']" "cred.json keys"
expect_eq "$(field host)" "$server" "saved host"
expect_eq "$(field issuer)" "$issuer" "saved issuer"
expect_eq "$(field clientId)" "tarnwell-video-desktop" "saved client"
expect_eq "$(field sub)" "ada" "saved sub"
expect_eq "$(field displayName)" "Ada Lovelace" "saved display name"
first_rt=$(field refreshToken)
[ -n "$first_rt" ] || fail "no refresh token saved"
grep -qF -e "$first_rt" "$tmp/out" "$tmp/err" && fail "refresh token shown"
before=$(cat "$cred")

# A command refreshes with the saved issuer; the provider rotates the refresh token.
"$REELBOX_BIN" list >"$tmp/out" 2>"$tmp/err" || fail "list failed: $(cat "$tmp/err")"
expect_eq "$(cat "$tmp/out")" "No videos. Upload one with: reelbox upload <file>" "list"
second_rt=$(field refreshToken)
[ "$second_rt" != "$first_rt" ] || fail "refresh token was not rotated"
expect_eq "$(cat "$cred")" "${before/"$first_rt"/"$second_rt"}" "only refreshToken changes"
expect_eq "$(stat -c %a "$cred")" "600" "cred.json mode after the rewrite"

# Revoking the grant expires the saved login; without a terminal the command fails.
revocation=$(curl -sf "$issuer/.well-known/openid-configuration" | python3 -c 'import json,sys; print(json.load(sys.stdin)["revocation_endpoint"])')
curl -sf -d client_id=tarnwell-video-desktop -d token_type_hint=refresh_token --data-urlencode "token=$second_rt" "$revocation" \
    || fail "revocation refused"
if "$REELBOX_BIN" list >"$tmp/out" 2>"$tmp/err"; then fail "list succeeded after revocation"; fi
err=$(cat "$tmp/err")
case "$err" in
    "error: saved login for $server has expired (token endpoint 400: invalid_grant "*")

Re-authenticate with:

  reelbox login

then re-run this command") ;;
    *) fail "expiry message: <<$err>>" ;;
esac
grep -qF -e "$second_rt" "$tmp/err" && fail "refresh token shown in the error"
expect_eq "$(cat "$tmp/out")" "" "no output after expiry"
grep -q "Sign in" "$tmp/err" && fail "a sign-in started without a terminal"
echo "ok"
