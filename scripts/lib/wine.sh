# Making a Wine prefix from bash scripts. Source this file with WINEPREFIX set,
# then:
#   make_wine_prefix   # makes $WINEPREFIX; on failure prints Wine's words and exits
#
# The first process in a new prefix now and then dies while Wine loads its own
# system DLLs (exit 53, "could not load kernel32.dll, status c0000135"), which
# leaves a prefix that is only half made. Another try in a clean folder works.

WINE_DIR=${WINE_DIR:-/usr/lib/wine}

make_wine_prefix() {
    # Each try starts from nothing: never with WINEPREFIX unset.
    : "${WINEPREFIX:?}"
    local log="$WINEPREFIX.wineboot.log" try status
    for try in 1 2 3; do
        rm -rf "$WINEPREFIX"
        status=0
        timeout 300 "$WINE_DIR/wine64" wineboot -i >"$log" 2>&1 || status=$?
        # Its server lingers for a few seconds, and a second one cannot start meanwhile.
        timeout 60 "$WINE_DIR/wineserver" -w || true
        if [ "$status" -eq 0 ] && [ -f "$WINEPREFIX/system.reg" ]; then
            rm -f "$log"
            return 0
        fi
        echo "wine: making the prefix $WINEPREFIX failed (try $try, exit $status):" >&2
        sed 's/^/  /' "$log" >&2
        "$WINE_DIR/wineserver" -k 2>/dev/null || true
    done
    rm -rf "$WINEPREFIX"
    exit 1
}
