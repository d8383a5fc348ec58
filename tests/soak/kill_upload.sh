#!/usr/bin/env bash
# Fault soak: `reelbox upload` is killed with SIGKILL at random moments (during chunk
# sends, the state write and finalize) while the reference service fails a share of
# upload requests (connection resets, 500s, slow answers); each file is uploaded again
# until a run succeeds. Afterwards every file must be exactly one video holding the
# file's bytes, and no upload state file may be left.
#   SOAK_FILES    files to upload (default 12)
#   SOAK_SECONDS  time cap; files not started by then are skipped (default 150)
set -euo pipefail
: "${REELBOX_BIN:?}" "${REFSERVICE_BIN:?}" "${REPO_DIR:?}"
files=${SOAK_FILES:-12}
time_cap=${SOAK_SECONDS:-150}

source "$REPO_DIR/scripts/lib/refservice.sh"
work=$(mktemp -d)
upload_pid=
cleanup() {
    if [ -n "$upload_pid" ]; then
        kill -KILL "$upload_pid" 2>/dev/null || true
        wait "$upload_pid" 2>/dev/null || true
    fi
    stop_refservice
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

start_refservice "$REFSERVICE_BIN" --token soak --data-dir "$work/data" --chunk-delay 150 --chaos 20 \
    --manifest "$work/manifest"
export REELBOX_TOKEN=soak REELBOX_SERVER="$REFSERVICE_URL" REELBOX_HOME="$work/home"

# A run killed after it forgot its finished upload, but before it could say so:
# no state file is left and the service lists the video. Running it again would
# rightly make a second video.
finished_unseen() {
    ! compgen -G "$work/home/uploads/*.json" >/dev/null &&
        "$REELBOX_BIN" list --json | grep -qE "\"title\": ?\"soak-$1\""
}

# A random pause of up to max_ms milliseconds.
pause() { sleep "$(printf '%d.%03d' $((RANDOM % $1 / 1000)) $((RANDOM % $1 % 1000)))"; }

deadline=$((SECONDS + time_cap))
runs=0 kills=0 kills_with_state=0 uploaded=0
for i in $(seq "$files"); do
    if [ "$SECONDS" -ge "$deadline" ]; then
        echo "soak: time cap of ${time_cap}s reached; $((i - 1)) of $files files done" >&2
        break
    fi
    file=$work/clip-$i.mp4
    head -c $(((i % 3 + 1) * 8388608 + RANDOM)) /dev/urandom >"$file"  # two to four chunks
    done_file=false
    for _ in $(seq 40); do
        "$REELBOX_BIN" upload --title "soak-$i" "$file" >"$work/out" 2>"$work/err" &
        upload_pid=$!
        runs=$((runs + 1))
        # Most runs die at a random moment; every fourth or so is left to finish.
        if [ $((RANDOM % 4)) -ne 0 ]; then
            pause 1200  # about as long as a run takes
            if kill -KILL "$upload_pid" 2>/dev/null; then
                kills=$((kills + 1))
                if compgen -G "$work/home/uploads/*.json" >/dev/null; then kills_with_state=$((kills_with_state + 1)); fi
            fi
        fi
        status=0
        wait "$upload_pid" 2>/dev/null || status=$?
        upload_pid=
        # A run killed after it printed its result (say during the sanitizer's exit
        # checks) has finished in the user's eyes: re-running it would rightly make a
        # new video. So has one killed between forgetting the upload and printing.
        if [ "$status" -eq 0 ] || grep -q '^Video .* created' "$work/out" || finished_unseen "$i"; then
            done_file=true
            break
        fi
        [ "$status" -eq 137 ] || [ "$status" -eq 1 ] || fail "upload of file $i ended with status $status: $(cat "$work/err")"
    done
    $done_file || fail "file $i was never uploaded; last run: $(cat "$work/err")"
    uploaded=$i
done
[ "$uploaded" -gt 0 ] || fail "no file finished within the time cap"

stop_refservice  # writes the manifest
for i in $(seq "$uploaded"); do
    matches=$(awk -F '\t' -v t="soak-$i" '$2 == t' "$work/manifest")
    count=$(grep -c . <<<"$matches" || true)
    [ "$count" -eq 1 ] || fail "file $i became $count videos: $matches"
    stored=$(cut -f3 <<<"$matches")
    [ -n "$stored" ] && cmp -s "$work/clip-$i.mp4" "$stored" || fail "video of file $i does not hold the file's bytes"
done
[ "$(grep -c . "$work/manifest" || true)" -eq "$uploaded" ] || fail "stray videos: $(cat "$work/manifest")"
if compgen -G "$work/home/uploads/*.json" >/dev/null; then fail "state files left: $(ls "$work/home/uploads")"; fi
echo "ok: $uploaded files, $runs runs, $kills killed ($kills_with_state with a state file on disk)"
