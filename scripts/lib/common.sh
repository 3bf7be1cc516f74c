# Shared by the project's scripts: where the caches live and how Wine is run.
# shellcheck shell=bash

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cache=${CORVALENT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corvalent}

# One 64-bit prefix serves both Windows lanes: the i686 programs run in it as
# WOW64 processes, as a 32-bit tool does on 64-bit Windows, while the prefix's
# own services stay native 64-bit processes.
wine_prefix() { echo "$cache/wine/win64"; }

wine_loader() {  # lane: win64 | win32
    case $1 in
        win64) echo /usr/lib/wine/wine64 ;;
        win32) echo /usr/lib/wine/wine ;;
        *) echo "unknown Wine lane: $1" >&2; return 1 ;;
    esac
}

wine_server() {
    if [ -x /usr/lib/wine/wineserver64 ]; then echo /usr/lib/wine/wineserver64; else echo wineserver; fi
}

# Exports the environment every Wine command runs in.
wine_env() {
    export WINEPREFIX WINEARCH WINEDEBUG QEMU_GUEST_BASE
    WINEPREFIX=$(wine_prefix)
    WINEARCH=win64
    WINEDEBUG=${WINEDEBUG:--all}
    # Guest addresses must equal host addresses, or cross-process reads of an
    # emulated 32-bit process read the wrong memory.
    QEMU_GUEST_BASE=0
}

# Runs a command that may never end (an emulated process, a network fetch)
# with a time limit; exit code 124 means the limit was reached.
with_time_limit() {  # seconds command...
    local seconds=$1; shift
    timeout --kill-after=15 "$seconds" "$@"
}

# A private X display for Wine's windows when the caller has none. The server
# started here is recorded in $xvfb_pid_file, so that it alone can be stopped;
# xvfb_started tells the caller whether this call started it. Two runs on one
# machine (a rehearsal beside a developer's run) each set their own display.
xvfb_display=${CORVALENT_XVFB_DISPLAY:-:87}
xvfb_pid_file="$cache/xvfb${xvfb_display#:}.pid"
xvfb_started=0
# Whether the process is a live X server (a zombie has no command line).
xvfb_alive() {  # pid
    [ -n "$1" ] && grep -qa Xvfb "/proc/$1/cmdline" 2>/dev/null
}
ensure_xvfb() {
    local n=${xvfb_display#:} pid started
    pid=$(tr -d ' ' 2>/dev/null < "/tmp/.X$n-lock" || true)
    # A server may outlive its lock file: it still holds the display, where a
    # second one could not listen (and its socket would be waited for in vain).
    xvfb_alive "$pid" || pid=$(pgrep -o -f "^Xvfb $xvfb_display( |\$)" || true)
    if ! xvfb_alive "$pid"; then
        # No live server: clear what a killed one may have left behind.
        rm -f "/tmp/.X$n-lock" "/tmp/.X11-unix/X$n"
        mkdir -p "$cache"
        # Started from a subshell, so that it is nobody's child that a caller
        # (ctest ending a test's process tree) would end with it.
        (Xvfb "$xvfb_display" -screen 0 1280x1024x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
         echo $! > "$xvfb_pid_file")
        xvfb_started=1
        started=$(cat "$xvfb_pid_file")
        for _ in $(seq 50); do
            [ -e "/tmp/.X11-unix/X$n" ] && break
            xvfb_alive "$started" || break
            sleep 0.1
        done
    fi
    export DISPLAY=$xvfb_display
}

# Stops the private X server if this machine's scripts started it.
stop_xvfb() {
    local pid
    pid=$(cat "$xvfb_pid_file" 2>/dev/null || true)
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && grep -qa Xvfb "/proc/$pid/cmdline" 2>/dev/null; then
        kill "$pid" 2>/dev/null || true
    fi
    rm -f "$xvfb_pid_file"
}
