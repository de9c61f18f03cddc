#!/usr/bin/env bash
# Runs a Windows program under Wine on behalf of CMake and ctest:
#
#   wine-run.sh PREFIX PROGRAM [ARGUMENT...]
#
# PREFIX is the Wine prefix to use (created on first use); the program's exit
# status is passed through. Concurrent first uses are serialised by a lock, so
# ctest -j may start several tests at once on a fresh build folder.
set -u

if [ $# -lt 2 ]; then
    echo "usage: $0 PREFIX PROGRAM [ARGUMENT...]" >&2
    exit 2
fi
prefix=$1
shift
case $prefix in /*) ;; *) prefix=$PWD/$prefix ;; esac  # Wine wants it absolute

find_loader() {
    local candidate
    candidate=$(command -v wine64 2>/dev/null) && { echo "$candidate"; return; }
    # Debian's wine64 keeps its loader out of PATH.
    for candidate in /usr/lib/wine/wine64 $(dpkg -L wine64 2>/dev/null | grep '/wine64$'); do
        [ -x "$candidate" ] && { echo "$candidate"; return; }
    done
    return 1
}

find_server() {
    local candidate
    for candidate in "$(dirname "$1")/wineserver64" "$(dirname "$1")/wineserver" \
        "$(command -v wineserver 2>/dev/null)"; do
        [ -n "$candidate" ] && [ -x "$candidate" ] && { echo "$candidate"; return; }
    done
    return 1
}

loader=$(find_loader) || { echo "wine-run: wine64 not found (install the wine64 package)" >&2; exit 127; }

export WINEPREFIX=$prefix
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko installer prompts: nothing here needs .NET or HTML.
export WINEDLLOVERRIDES="mscoree,mshtml="
# No windows, no desktop: the programs are console programs.
unset DISPLAY WAYLAND_DISPLAY
# Wine turns Unix file names, arguments and the environment into Windows's
# UTF-16 through the locale's character set, so without a UTF-8 locale (a
# new machine may have none set) text beyond ASCII does not arrive. C.UTF-8
# is part of the C library.
if [ "$(locale charmap 2>/dev/null)" != UTF-8 ]; then
    export LC_ALL=C.UTF-8
fi

# Created once, under a lock; the marker is written only when the prefix is
# complete, so a creation that was cut short is started over.
ready=$prefix/.complete
if [ ! -f "$ready" ]; then
    mkdir -p "$(dirname "$prefix")"
    (
        flock 9
        if [ ! -f "$ready" ]; then
            rm -rf "$prefix"
            "$loader" wineboot.exe --init >/dev/null 2>&1
            # wineboot returns before the registry is on disk; the server
            # writes it when it exits.
            if server=$(find_server "$loader"); then
                "$server" -w
            fi
            if [ ! -f "$prefix/system.reg" ]; then
                echo "wine-run: could not create the Wine prefix $prefix" >&2
                exit 1
            fi
            touch "$ready"
        fi
    ) 9>"$prefix.lock" || exit 1
fi

exec "$loader" "$@"
