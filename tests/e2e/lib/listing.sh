# Running reelbox against the reference service's seeded videos from the scripts.
# Source it once tmp (a scratch folder) is set; REELBOX_BIN is the program.
#   reelbox_at SERVER [NAME=VALUE...] [ARGS...]   # reelbox with REELBOX_SERVER=SERVER and the
#                                                 # assignments; sets status, out and err
#   list_at SERVER [NAME=VALUE...]                # the same, for `reelbox list`
# seeded_list holds what `reelbox list` prints of the --seed videos.

seeded_list="demo-draft  processing unlisted   Draft & notes
demo-intro  ready     public     Welcome to reelbox"

reelbox_at() {
    local server=$1 assignments=()
    shift
    while [ $# -gt 0 ] && [[ $1 == [A-Za-z_]*=* ]]; do
        assignments+=("$1")
        shift
    done
    status=0
    out=$(env REELBOX_SERVER="$server" "${assignments[@]}" "$REELBOX_BIN" "$@" 2>"$tmp/err") || status=$?
    err=$(cat "$tmp/err")
}

list_at() {
    reelbox_at "$@" list
}
