#!/usr/bin/env bash
# The shell completions in packaging/completions/, asked of bash (with and
# without bash-completion's helpers), fish and zsh themselves. Each offers the
# commands and aliases, each command's flags exactly as the program's own flag
# summary lists them, flag values and files, and no flags after a command's
# first argument, where reelbox reads none.
set -euo pipefail

completions=$REPO_DIR/packaging/completions
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
touch clip.mp4 chapters.json
export HOME=$tmp REELBOX_HOME=$tmp/conf
fail() { echo "FAIL: $*" >&2; exit 1; }

for shell in zsh fish; do
  command -v "$shell" >/dev/null || fail "$shell is not installed (scripts/setup.sh --test installs it)"
done
[ -f /usr/share/bash-completion/bash_completion ] || fail "bash-completion is not installed"

# complete_bash LINE, complete_bash_plain LINE, complete_fish LINE, complete_zsh
# LINE: what the shell offers for the last word of LINE, one a line.
run_bash() {
  local helpers=$1 line=$2
  bash --norc --noprofile -c '
    [ -n "$1" ] && source "$1"
    source "$2"
    line=$3
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$line COMP_POINT=${#line}
    _reelbox reelbox "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$helpers" "$completions/reelbox.bash" "$line" 2>/dev/null
}
complete_bash() { run_bash /usr/share/bash-completion/bash_completion "$1"; }
complete_bash_plain() { run_bash "" "$1"; }
complete_fish() { fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$completions/reelbox.fish" "$1" | cut -f1; }

# zsh completes only in its line editor, so an interactive zsh runs in a
# pseudo-terminal (zpty), where every match it adds is also written to a file.
complete_zsh() {
  local out
  out=$(mktemp -p "$tmp" zsh.XXXXXX)
  zsh -f -c '
    zmodload zsh/zpty
    zpty shell zsh -f -i
    zpty -w shell "fpath=(${(q)1} \$fpath); autoload -U compinit; compinit -u -D"
    zpty -w shell "compadd() {
      if [[ \${@[1,(i)(-|--)]} == *-(O|A|D)\\ * ]]; then builtin compadd \"\$@\"; return; fi
      local -a hits; builtin compadd -A hits \"\$@\"; print -rl -- \$hits >>${(q)2}; builtin compadd \"\$@\"
    }"
    zpty -w shell "comppostfuncs=( __done ); __done() { print -r -- --end-- >>${(q)2}; exit }"
    zpty -w -n shell "$3"$'"'"'\t'"'"'
    for i in {1..600}; do
      [[ -f $2 ]] && grep -qx -- --end-- $2 && break
      sleep 0.1
    done
    zpty -d shell' _ "$completions" "$out" "$1" >/dev/null 2>&1 || true
  grep -qx -- --end-- "$out" 2>/dev/null || fail "zsh gave no completions for '$1'"
  grep -vx -- --end-- "$out" || true
}

# The set a shell offers, normalized: sorted, and a value flag's "=" dropped.
offered() { "complete_$1" "$2" | sed "s/=$//; /^$/d" | sort -u | tr '\n' ' ' | sed 's/ $//'; }

# The flags of a command, as the program lists them ("  -name" lines).
program_flags() {
  { "$REELBOX_BIN" "$@" -h 2>&1 </dev/null || true; } | sed -n 's/^  -\([a-z]*\).*/--\1/p' | sort | tr '\n' ' ' | sed 's/ $//'
}

commands="chapter chapters delete edit help install list login ls mcp remove rm show token tokens upload version video videos"
token_commands="create delete list ls mint revoke rm"
# Every word offered is a command of the program (an unknown one exits 2).
for word in $commands; do
  status=0
  (cd "$tmp" && "$REELBOX_BIN" "$word" -h </dev/null >/dev/null 2>&1) || status=$?
  [ "$status" != 2 ] || fail "'$word' is not a reelbox command"
done
status=0
"$REELBOX_BIN" videoz -h >/dev/null 2>&1 || status=$?
[ "$status" = 2 ] || fail "an unknown command exits $status, not 2"

tiers="password private public unlisted"
cases=(
  "reelbox |$commands"
  "reelbox up|upload"
  "reelbox -|--help --version"
  "reelbox token |$token_commands"
  "reelbox tokens r|revoke rm"
  "reelbox upload --privacy |$tiers"
  "reelbox edit --privacy pu|public"
  "reelbox upload cl|clip.mp4"
  "reelbox upload --json --title x cl|clip.mp4"
  "reelbox chapters --set ch|chapters.json"
  "reelbox install |aspire"
  "reelbox upload clip.mp4 --|"
  "reelbox show abc --|"
  "reelbox rm abc --|"
  "reelbox token revoke --|"
  "reelbox mcp --|"
)
# Each command's flags, as the program's flag summary lists them.
for word in upload list ls videos video show edit chapters chapter rm delete remove login; do
  cases+=("reelbox $word --|$(program_flags "$word")")
done
for sub in "mint" "create" "list" "ls"; do
  cases+=("reelbox token $sub --|$(program_flags token "$sub")")
done
cases+=("reelbox upload --tag x --|$(program_flags upload)")

# Several at once: a zsh in its pseudo-terminal takes a while to start.
mkdir "$tmp/got"
for shell in bash bash_plain fish zsh; do
  for i in "${!cases[@]}"; do
    [ "$(jobs -rp | wc -l)" -lt 8 ] || wait -n
    offered "$shell" "${cases[i]%%|*}" >"$tmp/got/$shell.$i" &
  done
done
wait
failed=0
for shell in bash bash_plain fish zsh; do
  for i in "${!cases[@]}"; do
    line=${cases[i]%%|*} want=${cases[i]#*|} got=$(cat "$tmp/got/$shell.$i")
    if [ "$got" != "$want" ]; then
      echo "FAIL: $shell, '$line': offered '$got', want '$want'" >&2
      failed=1
    fi
  done
done
[ "$failed" = 0 ] || exit 1
# PowerShell is not tested here (no PowerShell in Debian), and no completion is shipped for it.
echo "ok: ${#cases[@]} cases in bash (with and without bash-completion), fish and zsh"
