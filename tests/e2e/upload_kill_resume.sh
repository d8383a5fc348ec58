#!/usr/bin/env bash
# Kills a running upload with SIGKILL part-way, runs the same command again, and
# checks that it resumed the same session and that the service holds the file's bytes.
set -euo pipefail

source "$REPO_DIR/scripts/lib/refservice.sh"
work=$(mktemp -d)
trap 'stop_refservice; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Every chunk upload waits a while, so the first run is still busy when it is killed.
start_refservice "$REFSERVICE_BIN" --token e2e --data-dir "$work/data" --chunk-delay 200
url=$REFSERVICE_URL

export REELBOX_TOKEN=e2e REELBOX_SERVER="$url" REELBOX_HOME="$work/home"
head -c $((6 * 8388608 + 7)) /dev/urandom >"$work/clip.mp4"  # seven chunks

"$REELBOX_BIN" upload "$work/clip.mp4" 2>"$work/first.err" &
pid=$!
for _ in $(seq 200); do
    [ "$(grep -c '^uploading' "$work/first.err" || true)" -ge 2 ] && break
    sleep 0.05
done
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
[ "$(grep -c '^uploading' "$work/first.err" || true)" -ge 2 ] || fail "first run made no progress: $(cat "$work/first.err")"
grep -q '^uploaded' "$work/first.err" && fail "first run finished before it was killed"

state=$(ls "$work/home/uploads/"*.json)
# The killed run leaves its state file and nothing else.
[ "$(ls -A "$work/home/uploads")" = "$(basename "$state")" ] || fail "more than the state file left: $(ls -A "$work/home/uploads")"
upload_id=$(sed -n 's/^  "uploadId": "\(.*\)",$/\1/p' "$state")
[ -n "$upload_id" ] || fail "no upload id in $state"

"$REELBOX_BIN" upload --json "$work/clip.mp4" >"$work/second.out" 2>"$work/second.err" || fail "re-run failed: $(cat "$work/second.err")"
grep -q '^uploaded 48.0MiB (' "$work/second.err" || fail "no closing line: $(cat "$work/second.err")"
# The re-run starts where the service left off, not at the first chunk.
first_line=$(grep '^uploading' "$work/second.err" | head -1)
case "$first_line" in
    "uploading  14.3%"*) fail "re-run sent the first chunk again: $first_line" ;;
esac
[ "$(ls "$work/data/"*.bin | wc -l)" -eq 1 ] || fail "a second upload session was opened"
cmp "$work/clip.mp4" "$work/data/$upload_id.bin" || fail "the service's bytes differ from the file"
[ ! -e "$state" ] || fail "state file left after success"
grep -q '"status": "ready"' "$work/second.out" || fail "unexpected output: $(cat "$work/second.out")"
[ -z "$(ls -A "$work/home/uploads")" ] || fail "files left in the uploads folder: $(ls -A "$work/home/uploads")"

# Two runs of the same file: the later one waits for the other, says so once, and
# ends with the video the other made.
head -c $((5 * 8388608)) /dev/urandom >"$work/other.mp4"
"$REELBOX_BIN" upload "$work/other.mp4" 2>"$work/a.err" >"$work/a.out" &
first=$!
"$REELBOX_BIN" upload "$work/other.mp4" 2>"$work/b.err" >"$work/b.out" &
second=$!
wait "$first" || fail "a run failed: $(cat "$work/a.err")"
wait "$second" || fail "a run failed: $(cat "$work/b.err")"
waits=$(cat "$work/a.err" "$work/b.err" | grep -c "^waiting for another upload of .*other\.mp4 to finish" || true)
[ "$waits" -eq 1 ] || fail "expected one run to say once that it waits: $(cat "$work/a.err" "$work/b.err")"
video_a=$(sed -n 's/^Video \([^ ]*\) created.*/\1/p' "$work/a.out")
video_b=$(sed -n 's/^Video \([^ ]*\) created.*/\1/p' "$work/b.out")
[ -n "$video_a" ] && [ "$video_a" = "$video_b" ] || fail "two videos of one file: $(cat "$work/a.out" "$work/b.out")"
[ "$(ls "$work/data/"*.bin | wc -l)" -eq 2 ] || fail "a second session was opened for the same file"
[ -z "$(ls -A "$work/home/uploads")" ] || fail "files left in the uploads folder: $(ls -A "$work/home/uploads")"
echo "ok: resumed upload $upload_id after SIGKILL"
