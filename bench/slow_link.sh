#!/usr/bin/env bash
# Upload throughput over slow links: a 64 MiB file sent through a loopback limited to
# 1, 4 and 16 Mbit/s by a token bucket, in a network namespace of its own that holds
# the reference service and both clients. reelbox uploads it; curl sends the same
# 8 MiB chunks on one connection with --speed-limit 1 --speed-time 30, the stall rule
# curl users set. Beside each figure: the rate reelbox's progress line showed last.
# Needs root (ip netns, tc). Takes about 25 minutes, most of it at 1 Mbit/s.
# Usage: bench/slow_link.sh [BUILD_DIR [RATE_MBIT...]]   (default: build 1 4 16)
set -euo pipefail
build=$(realpath "${1:-build}")
shift || true
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(1 4 16)

ns=reelbox-slowlink-$$
work=$(mktemp -d)
svc=
cleanup() {
  if [ -n "$svc" ]; then kill "$svc" 2>/dev/null || true; wait "$svc" 2>/dev/null || true; fi
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
inns() { ip netns exec "$ns" "$@"; }
bucket() { echo "root tbf rate ${1}mbit burst 32kbit latency 400ms"; }

ip netns add "$ns"
# Loopback's 64 KiB frames would never fit the bucket's 4 KiB burst: they'd all be dropped.
inns ip link set lo up mtu 1500
# shellcheck disable=SC2046
inns tc qdisc add dev lo $(bucket "${rates[0]}")

size=$((64 << 20))
head -c "$size" /dev/urandom >"$work/clip.bin"
split -b $((8 << 20)) -d -a 1 "$work/clip.bin" "$work/chunk."
mkdir -p "$work/data"
# Not through inns: $! must be the service itself (ip netns exec execs it).
ip netns exec "$ns" "$build/refservice" --token bench --data-dir "$work/data" >"$work/svc.out" &
svc=$!
for _ in $(seq 50); do grep -q '^listening on ' "$work/svc.out" && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$work/svc.out")
[ -n "$url" ] || { echo "slow_link: the reference service did not start" >&2; exit 1; }

now() { date +%s.%N; }
mbits() { awk -v b="$size" -v s="$1" -v e="$2" 'BEGIN { printf "%.3f", b * 8 / (e - s) / 1e6 }'; }
# "118.5KiB/s" as Mbit/s.
shownMbits() {
  awk -v r="$1" 'BEGIN {
    n = r + 0; u = r; sub(/^[0-9.]+/, "", u)
    m = u ~ /^KiB/ ? 1024 : u ~ /^MiB/ ? 1048576 : 1
    printf "%.3f", n * m * 8 / 1e6 }'
}
auth=(-H "Authorization: Bearer bench")

printf "%-9s %15s %13s %7s %21s\n" link "reelbox Mbit/s" "curl Mbit/s" ratio "progress line Mbit/s"
for rate in "${rates[@]}"; do
  # shellcheck disable=SC2046
  inns tc qdisc change dev lo $(bucket "$rate")

  # reelbox on a terminal, so that the progress line it draws can be read back.
  start=$(now)
  REELBOX_TOKEN=bench REELBOX_SERVER=$url REELBOX_HOME=$work/home-$rate \
    inns script -qfec "$build/reelbox upload --privacy private $work/clip.bin" "$work/tty-$rate" </dev/null >/dev/null
  end=$(now)
  reelbox=$(mbits "$start" "$end")
  last=$(tr '\r' '\n' <"$work/tty-$rate" | grep '^uploading' | grep -v ' 100.0%' | tail -1 | awk '{ print $6 }')
  shown=$(shownMbits "${last%/s}")

  # curl: a session of its own, the same eight chunks, then completion.
  id=$(inns curl -sS -f "${auth[@]}" -H 'Content-Type: application/json' \
    -d "{\"title\":\"curl\",\"privacy\":\"private\",\"filename\":\"clip.bin\",\"size\":$size,\"chunkSize\":8388608}" \
    "$url/api/uploads" | sed -n 's/.*"uploadId":"\([^"]*\)".*/\1/p')
  chunks=()
  for i in $(seq 0 7); do chunks+=(-T "$work/chunk.$i" "$url/api/uploads/$id/chunks/$i"); done
  start=$(now)
  inns curl -sS -f --speed-limit 1 --speed-time 30 "${auth[@]}" -H 'Content-Type: application/octet-stream' \
    -H 'Expect:' -o /dev/null "${chunks[@]}"
  end=$(now)
  inns curl -sS -f "${auth[@]}" -X POST -o /dev/null "$url/api/uploads/$id/complete"
  curl=$(mbits "$start" "$end")

  ratio=$(awk -v a="$reelbox" -v b="$curl" 'BEGIN { printf "%.2f", a / b }')
  printf "%-9s %15s %13s %6sx %21s\n" "${rate} Mbit/s" "$reelbox" "$curl" "$ratio" "$shown"
  rm -f "$work"/data/*
done
