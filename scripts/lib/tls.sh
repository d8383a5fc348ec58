# A throwaway certificate authority and a TLS front for local plain-HTTP
# services, for tests. Needs the openssl command and node. Source this file
# (after refservice.sh), then:
#   make_test_ca DIR                     # DIR/ca.pem and DIR/ca.key
#   issue_server_cert DIR NAME SAN       # DIR/NAME.pem and DIR/NAME.key, signed by DIR's
#                                        # authority, for SAN (e.g. "IP:127.0.0.1,DNS:localhost")
#   start_tls_front CERT KEY URL         # sets TLS_FRONT_URL (https://127.0.0.1:PORT) and TLS_FRONT_PID
#   stop_tls_front                       # safe to call twice, e.g. from an EXIT trap
#   trust_test_ca DIR                    # the Windows program under Wine trusts DIR's
#                                        # authority (needs TRUST_CA, the helper's wrapper)
#   untrust_test_ca                      # takes it out again; safe to call twice
#   use_test_ca DIR                      # the program under test trusts DIR's authority:
#                                        # trust_test_ca under Wine, else SSL_CERT_FILE

make_test_ca() {
    local dir=$1
    mkdir -p "$dir"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
        -subj "/CN=reelbox test CA $RANDOM" -keyout "$dir/ca.key" -out "$dir/ca.pem" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

issue_server_cert() {
    local dir=$1 name=$2 san=$3
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$name" \
        -keyout "$dir/$name.key" -out "$dir/$name.csr" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' \
        "$san" >"$dir/$name.ext"
    openssl x509 -req -in "$dir/$name.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 2 \
        -extfile "$dir/$name.ext" -out "$dir/$name.pem" 2>/dev/null
}

# The front announces itself like the reference service, so its starter serves.
start_tls_front() {
    local service_url=${REFSERVICE_URL:-} service_pid=${REFSERVICE_PID:-} started=0
    REFSERVICE_PID=
    start_refservice node "$(dirname "${BASH_SOURCE[0]}")/../../tests/peers/tls_front.mjs" "$@" || started=$?
    TLS_FRONT_URL=$REFSERVICE_URL TLS_FRONT_PID=$REFSERVICE_PID
    REFSERVICE_URL=$service_url REFSERVICE_PID=$service_pid
    return $started
}

stop_tls_front() {
    if [ -n "${TLS_FRONT_PID:-}" ]; then
        kill -TERM "$TLS_FRONT_PID" 2>/dev/null || true
        wait "$TLS_FRONT_PID" 2>/dev/null || true
        TLS_FRONT_PID=
    fi
}

# Wine's certutil is a stub: the helper adds the authority to the current user's
# Root store as `certutil -user -addstore Root` does on Windows.
trust_test_ca() {
    "$TRUST_CA" add "$1/ca.pem"
    TRUSTED_CA=$1/ca.pem
}

untrust_test_ca() {
    if [ -n "${TRUSTED_CA:-}" ]; then
        "$TRUST_CA" remove "$TRUSTED_CA" || true
        TRUSTED_CA=
    fi
}

use_test_ca() {
    if [ -n "${REELBOX_UNDER_WINE:-}" ]; then
        trust_test_ca "$1"
    else
        export SSL_CERT_FILE=$1/ca.pem
    fi
}
