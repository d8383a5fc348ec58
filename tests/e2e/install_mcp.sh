#!/usr/bin/env bash
# `reelbox install` writes entries that a real MCP client (the official SDK) can
# start exactly as written: command, args and env.
set -euo pipefail
: "${REELBOX_BIN:?}" "${TEST_SOURCE_DIR:?}"

client="$TEST_SOURCE_DIR/peers/mcp_client.mjs"
if [ ! -d "$TEST_SOURCE_DIR/peers/node_modules/@modelcontextprotocol/sdk" ]; then
  echo "install_mcp: npm test peers missing; run scripts/setup.sh --test" >&2
  exit 1
fi

work=$(mktemp -d)
stub_pid=
cleanup() {
  if [ -n "$stub_pid" ]; then kill "$stub_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The entry names the bare program; whoever starts it finds it through PATH.
server_path="$(dirname "$REELBOX_BIN"):$PATH"
tool_names() { python3 -c 'import json, sys; print(" ".join(t["name"] for t in json.load(sys.stdin)["tools"]))'; }

mkdir -p "$work/project" "$work/bin" "$work/home" "$work/elsewhere"
cd "$work/project"

# Production entry: no env at all.
"$REELBOX_BIN" install > /dev/null
tools=$(PATH="$server_path" node "$client" tools .mcp.json reelbox | tool_names)
[ "$tools" = "list show upload" ] || fail "production entry lists: $tools"

# A stand-in for the local development server and its identity provider, which
# logs each request it gets.
cat > "$work/stub.py" <<'EOF'
import http.server, json, sys
log = open(sys.argv[1], "a", buffering=1)
class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self, body):
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        log.write(f"GET {self.path} {self.headers.get('Authorization', '-')}\n")
        base = f"http://127.0.0.1:{self.server.server_port}"
        if self.path == "/realms/dev/.well-known/openid-configuration":
            self.answer({"issuer": base + "/realms/dev", "authorization_endpoint": base + "/auth",
                         "token_endpoint": base + "/token"})
        else:
            self.answer([])
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        log.write(f"POST {self.path}\n")
        self.answer({"access_token": "stub-access", "token_type": "Bearer", "expires_in": 300})
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[2], "w") as f:
    f.write(str(server.server_port))
server.serve_forever()
EOF
python3 "$work/stub.py" "$work/requests.log" "$work/port" &
stub_pid=$!
for _ in $(seq 200); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || fail "the stand-in server did not start"
base="http://127.0.0.1:$(cat "$work/port")"

# Aspire entry: `aspire describe` reports the stand-in's address and issuer.
cat > "$work/bin/aspire" <<EOF
#!/bin/sh
echo '{"resources": [{"urls": [{"url": "$base/"}], "environment": {"OIDC_ISSUER": "$base/realms/dev"}}]}'
EOF
chmod +x "$work/bin/aspire"
HOME="$work/home" PATH="$work/bin:$PATH" "$REELBOX_BIN" install aspire > /dev/null

# A saved login in the entry's separate directory, naming other hosts: only the
# entry's env can lead the server to the stand-in.
mkdir -m 700 "$work/home/.reelbox-aspire"
printf '{"host": "http://127.0.0.1:9", "issuer": "http://127.0.0.1:9/realms/other", "clientId": "c", "refreshToken": "r"}' \
  > "$work/home/.reelbox-aspire/cred.json"
chmod 600 "$work/home/.reelbox-aspire/cred.json"

# The server's HOME points elsewhere, so the saved login is found only through REELBOX_HOME.
tools=$(HOME="$work/elsewhere" PATH="$server_path" node "$client" tools .mcp.json reelbox | tool_names)
[ "$tools" = "list show upload" ] || fail "aspire entry lists: $tools"
result=$(HOME="$work/elsewhere" PATH="$server_path" node "$client" call .mcp.json reelbox list '{}')
echo "$result" | python3 -c 'import json, sys; r = json.load(sys.stdin); sys.exit(1 if r.get("isError") else 0)' \
  || fail "list tool failed: $result"
grep -qx "GET /realms/dev/.well-known/openid-configuration -" "$work/requests.log" || fail "no discovery at the entry's issuer"
grep -qx "POST /token" "$work/requests.log" || fail "no token refresh at the entry's issuer"
grep -qx "GET /api/videos Bearer stub-access" "$work/requests.log" || fail "no video listing at the entry's server"
echo "ok"
