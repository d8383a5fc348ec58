#!/usr/bin/env bash
# rm asks only when standard input is a terminal: on one it asks, from a pipe or
# the null device it refuses without --force.
set -euo pipefail
source "$REPO_DIR/scripts/lib/refservice.sh"

tmp=$(mktemp -d)
trap 'stop_refservice; rm -rf "$tmp"' EXIT
start_refservice "$REFSERVICE_BIN" --token e2e-token --seed --data-dir "$tmp/data"
export REELBOX_TOKEN=e2e-token REELBOX_SERVER=$REFSERVICE_URL HOME=$tmp
fail() { echo "FAIL: $*" >&2; exit 1; }

refusal="error: refusing to delete demo-intro without --force (non-interactive)"
got=$("$REELBOX_BIN" rm demo-intro 2>&1 </dev/null) && fail "null device: rm succeeded"
[ "$got" == "$refusal" ] || fail "null device: got <<$got>>"
got=$(echo y | "$REELBOX_BIN" rm demo-intro 2>&1) && fail "pipe: rm succeeded"
[ "$got" == "$refusal" ] || fail "pipe: got <<$got>>"

if [ -n "${REELBOX_UNDER_WINE:-}" ]; then
  # Wine's console reads a terminal's lines as typed keys, so Enter arrives as Ctrl+J.
  echo "SKIP: the terminal part (Wine's console takes Enter from a terminal as Ctrl+J)"
  exit 77
fi

# Enter sends a carriage return; the terminal (or the console) makes a line of it.
got=$(python3 "$TEST_SOURCE_DIR/e2e/lib/at_prompt.py" '[y/N] ' $'n\r' "$REELBOX_BIN" rm demo-intro) &&
  fail "terminal: answer no deleted"
case "$got" in
  *'(demo-intro)? [y/N] '*) ;;
  *) fail "terminal: no prompt in <<$got>>" ;;
esac
case "$got" in
  *'error: aborted'*) ;;
  *) fail "terminal: no abort in <<$got>>" ;;
esac
"$REELBOX_BIN" show demo-intro >/dev/null || fail "the video was deleted"
echo ok
