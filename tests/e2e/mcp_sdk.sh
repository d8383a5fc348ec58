#!/usr/bin/env bash
# reelbox mcp under the official MCP SDK client, against the standalone reference service.
set -euo pipefail
: "${REELBOX_BIN:?}" "${REFSERVICE_BIN:?}" "${TEST_SOURCE_DIR:?}" "${REPO_DIR:?}"

peers="$TEST_SOURCE_DIR/peers"
if [ ! -d "$peers/node_modules/@modelcontextprotocol/sdk" ]; then
    echo "mcp_sdk: npm test peers missing; run scripts/setup.sh --test" >&2
    exit 1
fi

work=$(mktemp -d)
source "$REPO_DIR/scripts/lib/refservice.sh"
cleanup() {
    stop_refservice
    rm -rf "$work"
}
trap cleanup EXIT

start_refservice "$REFSERVICE_BIN" --token e2e-token --seed
fast=$REFSERVICE_URL
start_refservice "$REFSERVICE_BIN" --token e2e-token --chunk-delay 3000
slow=$REFSERVICE_URL

# Server entries as an agent's .mcp.json holds them; the server starts in $work.
entry() {  # server-url token home
    printf '{"command": "%s", "args": ["mcp"], "env": {"REELBOX_SERVER": "%s", "REELBOX_TOKEN": "%s", "REELBOX_HOME": "%s"}, "cwd": "%s"}\n' \
        "$REELBOX_BIN" "$1" "$2" "$3" "$work"
}
mkdir -p "$work/home" "$work/empty-home"
entry "$fast" e2e-token "$work/home" >"$work/fast.json"
entry "$slow" e2e-token "$work/home" >"$work/slow.json"
entry "$fast" "" "$work/empty-home" >"$work/nologin.json"

head -c 300000 /dev/urandom >"$work/clip.mp4"

# The upload names the file relative to the server's working directory.
node "$peers/mcp_client.mjs" reelbox "$work/fast.json" "$work/slow.json" "$work/nologin.json" clip.mp4
