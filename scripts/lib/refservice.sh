# Starting and stopping the local reference service from bash scripts.
# Source this file, then:
#   start_refservice BINARY [FLAGS...]   # sets REFSERVICE_URL and REFSERVICE_PID
#   stop_refservice                      # safe to call twice, e.g. from an EXIT trap

start_refservice() {
    local bin=$1
    shift
    local out
    out=$(mktemp)
    "$bin" "$@" >"$out" &
    REFSERVICE_PID=$!
    REFSERVICE_URL=
    local i
    for i in $(seq 200); do
        REFSERVICE_URL=$(sed -n 's/^listening on //p' "$out")
        [ -n "$REFSERVICE_URL" ] && break
        kill -0 "$REFSERVICE_PID" 2>/dev/null || break
        sleep 0.05
    done
    rm -f "$out"
    if [ -z "$REFSERVICE_URL" ]; then
        echo "reference service did not start" >&2
        stop_refservice
        return 1
    fi
}

stop_refservice() {
    if [ -n "${REFSERVICE_PID:-}" ]; then
        kill -TERM "$REFSERVICE_PID" 2>/dev/null || true
        wait "$REFSERVICE_PID" 2>/dev/null || true
        REFSERVICE_PID=
    fi
}
