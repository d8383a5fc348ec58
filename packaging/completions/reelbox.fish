# fish completion for reelbox
# reelbox reads flags only before a command's first argument, so flags are
# offered only there.

complete -c reelbox -f

# Prints the command (a token subcommand as "token mint") and where the word
# being completed stands: "flags" (a flag or the first argument may come),
# "first" (after "--": only the first argument), "value" (a flag's value) or
# "later" (after the first argument, where reelbox reads no flags).
function __reelbox_scan
    set -l words (commandline -opc)
    set -l command $words[2]
    set -l i 3
    if contains -- "$command" token tokens
        set command "token $words[3]"
        set i 4
    end
    echo $command
    set -l valued --server --description --password --privacy --tag --title --limit --add --set --label
    set -l count (count $words)
    while test $i -le $count
        set -l word $words[$i]
        if test "$word" = --
            test $i -eq $count; and echo first; or echo later
            return
        end
        if not string match -qr -- '^-.' $word
            echo later
            return
        end
        if contains -- --(string replace -r -- '^-+' '' $word) $valued
            if test $i -eq $count
                echo value
                return
            end
            set i (math $i + 1)
        end
        set i (math $i + 1)
    end
    echo flags
end

# __reelbox_flags_of COMMAND...: flags of one of these commands may come here.
function __reelbox_flags_of
    set -l at (__reelbox_scan)
    contains -- $at[1] $argv; and contains -- $at[2] flags value
end

# __reelbox_first_argument_of COMMAND...: this word is the command's first argument.
function __reelbox_first_argument_of
    set -l at (__reelbox_scan)
    contains -- $at[1] $argv; and contains -- $at[2] flags first
end

function __reelbox_no_command
    test (count (commandline -opc)) -eq 1
end

complete -c reelbox -n __reelbox_no_command -l help -d 'print the usage text'
complete -c reelbox -n __reelbox_no_command -l version -d 'print the version'
complete -c reelbox -n __reelbox_no_command -a login -d 'sign in through the browser'
complete -c reelbox -n __reelbox_no_command -a upload -d 'chunked, resumable upload'
complete -c reelbox -n __reelbox_no_command -a 'list ls videos video' -d 'list your videos'
complete -c reelbox -n __reelbox_no_command -a show -d "show one video's metadata"
complete -c reelbox -n __reelbox_no_command -a edit -d 'change title, description, privacy, password'
complete -c reelbox -n __reelbox_no_command -a 'chapters chapter' -d 'set or add chapter markers'
complete -c reelbox -n __reelbox_no_command -a 'rm delete remove' -d 'delete a video'
complete -c reelbox -n __reelbox_no_command -a 'token tokens' -d 'machine bearer tokens'
complete -c reelbox -n __reelbox_no_command -a mcp -d 'run the stdio MCP server'
complete -c reelbox -n __reelbox_no_command -a install -d 'wire ./.mcp.json to run reelbox mcp'
complete -c reelbox -n __reelbox_no_command -a version -d 'print the version'
complete -c reelbox -n __reelbox_no_command -a help -d 'print the usage text'

complete -c reelbox -n '__fish_seen_subcommand_from token tokens; and test (count (commandline -opc)) -eq 2' \
    -a 'mint create' -d 'mint a token'
complete -c reelbox -n '__fish_seen_subcommand_from token tokens; and test (count (commandline -opc)) -eq 2' \
    -a 'list ls' -d 'list your tokens'
complete -c reelbox -n '__fish_seen_subcommand_from token tokens; and test (count (commandline -opc)) -eq 2' \
    -a 'revoke rm delete' -d 'revoke a token'

set -l video_commands list ls videos video
set -l privacy 'public unlisted password private'
complete -c reelbox -n '__reelbox_flags_of login' -l server -x -d 'server base URL'
complete -c reelbox -n '__reelbox_flags_of upload edit' -l title -x -d 'video title'
complete -c reelbox -n '__reelbox_flags_of upload edit' -l description -x -d 'video description'
complete -c reelbox -n '__reelbox_flags_of upload edit' -l privacy -x -a $privacy -d 'who may watch'
complete -c reelbox -n '__reelbox_flags_of upload edit' -l password -x -d 'password for --privacy password'
complete -c reelbox -n '__reelbox_flags_of upload' -l tag -x -d 'attach a tag (repeatable)'
complete -c reelbox -n '__reelbox_flags_of upload' -l wait -d 'block until processing finishes'
complete -c reelbox -n "__reelbox_flags_of upload $video_commands show edit chapters chapter 'token mint' 'token create' 'token list' 'token ls'" \
    -l json -d 'print JSON'
complete -c reelbox -n "__reelbox_flags_of $video_commands" -l limit -x -d 'cap the number of videos'
complete -c reelbox -n '__reelbox_flags_of chapters chapter' -l set -r -F -d 'replace all chapters from a JSON file'
complete -c reelbox -n '__reelbox_flags_of chapters chapter' -l add -x -d 'append a chapter "MM:SS=Title"'
complete -c reelbox -n '__reelbox_flags_of rm delete remove' -l force -d 'skip the confirmation prompt'
complete -c reelbox -n "__reelbox_flags_of 'token mint' 'token create'" -l label -x -d 'name the token'

complete -c reelbox -n '__reelbox_first_argument_of upload' -F
complete -c reelbox -n '__reelbox_first_argument_of install' -a aspire -d 'a local Aspire development server'
