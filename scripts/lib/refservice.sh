# Starting and stopping local services (the reference service, test peers) from
# bash scripts. Source this file, then:
#   start_refservice COMMAND [ARGS...]   # sets REFSERVICE_URL; the command prints "listening on URL"
#   stop_refservice                      # stops every service started; safe to call twice
# Call start_refservice directly, never inside $(...): a subshell's PIDs are lost.

REFSERVICE_PIDS=()

start_refservice() {
    local out
    out=$(mktemp)
    "$@" >"$out" &
    local pid=$!
    REFSERVICE_PIDS+=("$pid")
    REFSERVICE_URL=
    local i
    for i in $(seq 200); do
        REFSERVICE_URL=$(sed -n 's/^listening on //p' "$out")
        [ -n "$REFSERVICE_URL" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    rm -f "$out"
    if [ -z "$REFSERVICE_URL" ]; then
        echo "service did not start: $*" >&2
        stop_refservice
        return 1
    fi
}

stop_refservice() {
    local pid
    for pid in "${REFSERVICE_PIDS[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    REFSERVICE_PIDS=()
}
