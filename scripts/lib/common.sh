# Shared by the project's scripts: where the caches live and how Wine is run.
# shellcheck shell=bash

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cache=${CORVALENT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corvalent}

wine_prefix() { echo "$cache/wine/$1"; }   # lane: win64 | win32

wine_loader() {
    case $1 in
        win64) echo /usr/lib/wine/wine64 ;;
        win32) echo /usr/lib/wine/wine ;;
        *) echo "unknown Wine lane: $1" >&2; return 1 ;;
    esac
}

# The server is the 64-bit one for both prefixes: it serves 32-bit clients as
# well, and under qemu a 32-bit server would cost seconds per request.
wine_server() {
    if [ -x /usr/lib/wine/wineserver64 ]; then echo /usr/lib/wine/wineserver64; else echo wineserver; fi
}

# Exports the environment every Wine command of a lane runs in.
wine_env() {
    export WINEPREFIX WINEARCH WINEDEBUG QEMU_GUEST_BASE
    WINEPREFIX=$(wine_prefix "$1")
    WINEARCH=$1
    WINEDEBUG=${WINEDEBUG:--all}
    # Guest addresses must equal host addresses, or cross-process reads of an
    # emulated 32-bit process read the wrong memory.
    QEMU_GUEST_BASE=0
}

# A private X display for Wine's windows when the caller has none.
xvfb_display=:87
ensure_xvfb() {
    local n=${xvfb_display#:} pid
    pid=$(tr -d ' ' < "/tmp/.X$n-lock" 2>/dev/null || true)
    if [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; then
        # No live server: clear what a killed one may have left behind.
        rm -f "/tmp/.X$n-lock" "/tmp/.X11-unix/X$n"
        (Xvfb "$xvfb_display" -screen 0 1280x1024x24 -nolisten tcp </dev/null >/dev/null 2>&1 &)
        for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    fi
    export DISPLAY=$xvfb_display
}
