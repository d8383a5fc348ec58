#!/usr/bin/env bash
# list and show through the built binary against the standalone reference service.
set -euo pipefail
source "$REPO_DIR/scripts/lib/refservice.sh"

tmp=$(mktemp -d)
trap 'stop_refservice; rm -rf "$tmp"' EXIT
start_refservice "$REFSERVICE_BIN" --token e2e-token --seed --data-dir "$tmp/data"

export REELBOX_TOKEN=e2e-token REELBOX_SERVER=$REFSERVICE_URL/ HOME=$tmp
fail() { echo "FAIL: $*" >&2; exit 1; }
expect_eq() { [ "$1" == "$2" ] || fail "$3: got <<$1>> want <<$2>>"; }

got=$("$REELBOX_BIN" list)
expect_eq "$got" "demo-draft  processing unlisted   Draft & notes
demo-intro  ready     public     Welcome to reelbox" "list"

got=$("$REELBOX_BIN" show demo-intro)
expect_eq "$got" "demo-intro
  title:       Welcome to reelbox
  description: A short tour of the command line client.
  privacy:     public
  status:      ready
  duration:    1m24s
  tags:        demo, tour
  chapters:
    0:00     Intro
    1:15     Uploading
  views:       42
  url:         $REFSERVICE_URL/v/demo-intro
  created:     2026-01-15T09:30:00Z" "show"

got=$("$REELBOX_BIN" list --json --limit 1)
expect_eq "$got" '[
  {
    "id": "demo-draft",
    "title": "Draft \u0026 notes",
    "privacy": "unlisted",
    "status": "processing",
    "createdAt": "2026-02-01T17:05:00Z"
  }
]' "list --json --limit 1"

status=0
err=$("$REELBOX_BIN" show missing 2>&1 >/dev/null) || status=$?
expect_eq "$status" 1 "show missing: exit status"
expect_eq "$err" "error: /api/videos/missing: 404 not found" "show missing"

status=0
err=$(REELBOX_TOKEN=wrong "$REELBOX_BIN" list 2>&1 >/dev/null) || status=$?
expect_eq "$status" 1 "wrong token: exit status"
expect_eq "$err" "error: /api/videos: 401 invalid bearer token" "wrong token"
echo "ok"
