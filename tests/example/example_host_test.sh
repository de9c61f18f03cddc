#!/usr/bin/env bash
# The example host (examples/host/host.c) compiled as an integrator compiles
# it, then run on Cabinets that gcab makes here: its rows and the bytes it
# copies are checked exactly, and so are its refusals of what it cannot read.
#
#   example_host_test.sh build-tree CC SOURCE_DIR INCLUDE_DIR LIB_DIR [CFLAG...]
#   example_host_test.sh installed-cmake CC SOURCE_DIR PREFIX
#   example_host_test.sh installed-pkgconfig CC SOURCE_DIR PREFIX
#
# build-tree: cc with the headers of INCLUDE_DIR and libarcfilter.so of
# LIB_DIR, found at run time through an rpath. CFLAGs are added (the
# sanitizer builds pass theirs). installed-cmake: the example's own
# CMakeLists.txt, find_package(arcfilter) finding the tree installed in
# PREFIX. installed-pkgconfig: cc with `pkg-config --cflags --libs
# arcfilter` from PREFIX's arcfilter.pc, the library found through an rpath
# to pkg-config's libdir.
set -euo pipefail

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

usage="usage: $0 (build-tree CC SOURCE_DIR INCLUDE_DIR LIB_DIR [CFLAG...] | installed-cmake CC SOURCE_DIR PREFIX | installed-pkgconfig CC SOURCE_DIR PREFIX)"
command -v gcab >/dev/null || fail "gcab is not installed (Debian package gcab)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
host=$work/host

# Each way of building the example leaves the program at $host.
case ${1-} in
    build-tree)
        [[ $# -ge 5 ]] || fail "$usage"
        cc=$2 source=$3 include=$4
        libdir=$(cd "$5" && pwd) # the rpath must hold wherever the program runs from
        shift 5
        command -v "$cc" >/dev/null || fail "no C compiler $cc"
        "$cc" -std=c11 -Wall -Wextra -Werror "$@" -I "$include" "$source/host.c" -L "$libdir" -larcfilter \
            -Wl,-rpath,"$libdir" -o "$host" || fail "the example does not compile against $include and $libdir"
        ;;
    installed-cmake)
        [[ $# -eq 4 ]] || fail "$usage"
        cc=$2 source=$3 prefix=$4
        cmake -S "$source" -B "$work/build" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" \
            >"$work/cmake.log" 2>&1 && cmake --build "$work/build" >>"$work/cmake.log" 2>&1 || {
            cat "$work/cmake.log" >&2
            fail "the example does not build with find_package(arcfilter) from $prefix"
        }
        cp "$work/build/arcfilter-example-host" "$host"
        ;;
    installed-pkgconfig)
        [[ $# -eq 4 ]] || fail "$usage"
        cc=$2 source=$3 prefix=$4
        pc=$(find "$prefix" -name arcfilter.pc -path '*/pkgconfig/*' | head -1)
        [[ -n $pc ]] || fail "no arcfilter.pc below $prefix"
        export PKG_CONFIG_PATH=$(dirname "$pc")
        flags=$(pkg-config --cflags --libs arcfilter) || fail "pkg-config does not know arcfilter"
        libdir=$(pkg-config --variable=libdir arcfilter)
        # shellcheck disable=SC2086
        "$cc" -std=c11 -Wall -Wextra -Werror "$source/host.c" $flags -Wl,-rpath,"$libdir" -o "$host" ||
            fail "the example does not compile with pkg-config --cflags --libs arcfilter ($flags)"
        ;;
    *) fail "$usage" ;;
esac

# Four files in one stored folder of three 32 KiB data blocks: numbers.txt
# starts in the first and ends in the third. The last time is past what
# 32-bit seconds hold, so its row has no time.
src=$work/src
mkdir -p "$src/data" "$src/naïve"
printf 'hello, host\n' >"$src/readme.txt"
seq 1 15000 >"$src/data/numbers.txt"
: >"$src/empty.txt"
printf 'café\n' >"$src/naïve/café.txt"
export TZ=UTC
touch -d '2024-02-29 13:45:31' "$src/readme.txt"
touch -d '1999-12-31 23:59:58' "$src/data/numbers.txt"
touch -d '1980-01-01 00:00:00' "$src/empty.txt"
touch -d '2107-12-31 23:59:58' "$src/naïve/café.txt"
members=(readme.txt data/numbers.txt empty.txt naïve/café.txt)
(cd "$src" && gcab -c ../stored.cab "${members[@]}" && gcab -cz ../mszip.cab "${members[@]}") >/dev/null ||
    fail "gcab could not make the cabinets"

# The rows: number, size, DOS date-time (two-second steps), path as the
# filter sends it.
expected=$work/expected.txt
{
    printf '%5u %10u %s  %s\n' 1 12 '2024-02-29 13:45:30' 'readme.txt'
    printf '%5u %10u %s  %s\n' 2 "$(stat -c %s "$src/data/numbers.txt")" '1999-12-31 23:59:58' 'data\numbers.txt'
    printf '%5u %10u %s  %s\n' 3 0 '1980-01-01 00:00:00' 'empty.txt'
    printf '%5u %10u %-19s  %s\n' 4 6 '-' 'naïve\café.txt'
} >"$expected"
for cab in stored mszip; do
    "$host" "$work/$cab.cab" >"$work/rows.txt" || fail "listing $cab.cab failed"
    diff -u "$expected" "$work/rows.txt" || fail "the rows of $cab.cab differ"
done

# Each entry copied byte for byte, to a file and to standard output.
for number in 1 2 3 4; do
    want=$src/${members[number - 1]}
    "$host" "$work/stored.cab" "$number" "$work/out" || fail "copying entry $number failed"
    cmp "$want" "$work/out" || fail "entry $number copied to a file differs"
    "$host" "$work/stored.cab" "$number" - >"$work/stdout" || fail "copying entry $number to standard output failed"
    cmp "$want" "$work/stdout" || fail "entry $number copied to standard output differs"
done

# Damaged copies. cut.cab ends inside the last data block; flipped.cab has a
# byte of numbers.txt's tail changed, in the last block, which entries 2
# and 4 need and entry 1 does not.
size=$(stat -c %s "$work/stored.cab")
head -c 60 "$work/stored.cab" >"$work/header.cab"
head -c $((size - 200)) "$work/stored.cab" >"$work/cut.cab"
cp "$work/stored.cab" "$work/flipped.cab"
printf 'X' | dd of="$work/flipped.cab" bs=1 seek=$((size - 100)) conv=notrunc status=none

# archive | arguments after it | exit status | words in the message
cases=(
    "src/readme.txt||1|not a Cabinet file"
    "header.cab||1|cut short"
    "cut.cab|2 out|1|data block is cut short"
    "flipped.cab|2 out|1|fails its checksum"
    "flipped.cab|4 out|1|fails its checksum"
    "mszip.cab|1 out|1|MSZIP-compressed"
    "stored.cab|5 out|1|no such entry"
    "stored.cab|2 /dev/full|1|writing /dev/full"
    "stored.cab|0 out|2|not an entry number"
    "missing.cab||1|cannot open"
)
for case in "${cases[@]}"; do
    IFS='|' read -r archive args want_status words <<<"$case"
    rm -f "$work/out"
    status=0
    # shellcheck disable=SC2086 # the arguments split on purpose
    (cd "$work" && exec "$host" "$archive" $args) >"$work/stdout" 2>"$work/stderr" || status=$?
    [[ $status == "$want_status" ]] || fail "$case: exit status $status, not $want_status ($(cat "$work/stderr"))"
    grep -qF -- "$words" "$work/stderr" || fail "$case: no '$words' in: $(cat "$work/stderr")"
    [[ ! -e $work/out ]] || fail "$case: a failed copy left its output behind"
done
[[ -c /dev/full ]] || fail "a failed copy removed the device it was writing to"
"$host" "$work/flipped.cab" 1 "$work/out" || fail "entry 1 of flipped.cab, in an intact block, was refused"
cmp "$src/readme.txt" "$work/out" || fail "entry 1 of flipped.cab differs"

echo "example host: ${#cases[@]} refusals and every row and entry as expected"
