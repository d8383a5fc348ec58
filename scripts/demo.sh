#!/usr/bin/env bash
# Sets up, builds, and runs a short reelbox session against the local reference
# service (started here on 127.0.0.1 with a demo token and two videos, stopped at
# the end). No account is needed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j "$(nproc)" --target reelbox refservice >/dev/null

source scripts/lib/refservice.sh
demo_home=$(mktemp -d)
trap 'stop_refservice; rm -rf "$demo_home"' EXIT
# New uploads read "processing" once before "ready", so --wait has something to wait for.
start_refservice ./build/refservice --token demo-token --seed --data-dir "$demo_home/service" --processing-reads 1
echo "reference service: $REFSERVICE_URL" >&2

# The session reaches the local service with a machine token; its own home keeps
# the user's saved login out of it.
export REELBOX_SERVER=$REFSERVICE_URL REELBOX_TOKEN=demo-token REELBOX_HOME=$demo_home/reelbox

run() { echo "\$ reelbox $*" >&2; ./build/reelbox "$@"; }
run --version

# Listing and inspecting videos.
run list
run show demo-intro
run list --json

# Editing a video and adding a chapter.
run edit --title "Welcome to reelbox, edited" --privacy unlisted demo-intro
run chapters --add "1:40=Editing" demo-intro
run show demo-intro

# Uploading a file in 8 MiB chunks, with progress, then waiting for processing.
# The reference service stores the bytes without decoding them, so a file of
# random bytes stands in for a video.
sample=$demo_home/sample-clip.mp4
head -c $((40 * 1024 * 1024)) /dev/urandom >"$sample"
uploaded=$(run upload --wait --title "Sample clip" --tag demo --description "Made by scripts/demo.sh" "$sample")
echo "$uploaded"
video_id=$(sed -n 's/^Video \([^ ]*\) created.*/\1/p' <<<"$uploaded")
run list
run show "$video_id"
