#!/usr/bin/env bash
# The command's end-to-end suites, as built for Linux (build/linux), and the
# suites over real archives that run the command too, run against the
# Windows command the mingw build made
# (build/mingw/bin/arcfilter.exe) under Wine, in the mingw build's Wine
# prefix, with one wineserver kept for the whole run so that each start of
# the command is quick. Builds the suites when the linux build lacks them.
# The tests a Windows program cannot run skip, each naming its reason.
# First prints the time one start of the command takes.
#   bash tests/cli/windows_command.sh [GTEST_ARGUMENT...]   (given to each program)
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
root=$PWD
command=$root/build/mingw/bin/arcfilter.exe
prefix=$root/build/mingw/wine
# Each test program, with the GoogleTest filter of its ctest entry.
programs=(command_tests refhost_tests cabinet_tests reliability_tests)
filters=('*' '*' '*' '*Hostile*:LargeFiles.*')
run="$root/cmake/wine-run.sh $prefix"

if [ ! -f "$command" ]; then
    echo "windows_command: $command is missing: the mingw build makes it when it finds the Windows decoders" >&2
    exit 1
fi
for program in "${programs[@]}"; do
    if [ ! -x "build/linux/bin/$program" ]; then
        echo "windows_command: building the suites for Linux"
        { cmake --preset linux >/dev/null && cmake --build --preset linux --target "${programs[@]}"; } || exit 1
        break
    fi
done

# The Wine prefix is made on first use (a short run); then one server that
# stays until this script ends, stopped by prefix, so only this run's.
$run "$command" --version >/dev/null || {
    echo "windows_command: $command does not run under Wine" >&2
    exit 1
}
server=
for candidate in /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver "$(command -v wineserver)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then
        server=$candidate
        break
    fi
done
if [ -z "$server" ]; then
    echo "windows_command: wineserver not found (install the wine64 package)" >&2
    exit 1
fi
export WINEPREFIX=$prefix
"$server" -w
"$server" -p || exit 1
trap '"$server" -k 2>/dev/null' EXIT
# The first program Wine starts for a server starts Wine's own services,
# which stay as long as it does and keep the standard streams they were
# given: none of a test's, or its output would never end.
$run "$command" --version </dev/null >/dev/null 2>&1

start=$(date +%s%N)
for _ in 1 2 3 4 5 6 7 8 9 10; do $run "$command" info </dev/null >/dev/null || exit 1; done
echo "windows_command: one start of arcfilter.exe info under Wine: $(( ($(date +%s%N) - start) / 10000000 )) ms"

status=0
for i in "${!programs[@]}"; do
    echo
    echo "=== ${programs[$i]} against arcfilter.exe"
    ARCFILTER_COMMAND=$command ARCFILTER_COMMAND_RUNNER=$run timeout 3600 \
        "build/linux/bin/${programs[$i]}" --gtest_filter="${filters[$i]}" "$@" || status=1
done
exit $status
