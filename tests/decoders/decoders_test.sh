#!/usr/bin/env bash
# The decoding libraries built for Windows, under Wine: decoders_check.exe
# reads 7z archives of each method 7zz writes that the reference host gives
# libarchive (and two Cabinets gcab writes, through libmspack), and every
# entry must have the SHA-256 of the file it was made from.
#   decoders_test.sh CHECK_EXE EMULATOR...
set -uo pipefail
[ $# -ge 2 ] || { echo "usage: decoders_test.sh CHECK_EXE EMULATOR..." >&2; exit 2; }
check=$1
shift
emulator=("$@")
for tool in 7zz gcab sha256sum; do
    command -v "$tool" >/dev/null || { echo "FAILED: $tool is not on PATH (scripts/deps.sh lists it)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

mkdir "$work/files"
cd "$work/files" || exit 1
seq 1 200000 >text.txt
head -c 300000 /dev/urandom >random.bin
: >empty.txt
# What every listing must print, in name order.
sha256sum text.txt random.bin empty.txt | awk '{ print $2 " " $1 }' | sort >"$work/expected"

# compare NAME COMMAND...: the lines COMMAND prints, without Windows line
# ends, against the expected ones.
compare() {
    local name=$1
    shift
    if ! "$@" >"$work/output" 2>"$work/errors"; then
        echo "FAILED: $name: the check did not finish" >&2
        cat "$work/errors" >&2
        failures=$((failures + 1))
    elif ! tr -d '\r' <"$work/output" | sort | diff -u "$work/expected" - >&2; then
        echo "FAILED: $name: other entries or bytes than the files' (diff above)" >&2
        failures=$((failures + 1))
    else
        echo "ok: $name"
    fi
}

# 7z: one archive a method (name: 7zz's method switches).
methods=(
    "lzma2:-m0=LZMA2"
    "lzma:-m0=LZMA"
    "bzip2:-m0=BZip2"
    "deflate:-m0=Deflate"
    "ppmd:-m0=PPMd"
    "copy:-m0=Copy"
    "bcj-lzma2:-m0=BCJ -m1=LZMA2"
    "delta-lzma:-m0=Delta:4 -m1=LZMA"
)
for entry in "${methods[@]}"; do
    name=${entry%%:*}
    read -ra switches <<<"${entry#*:}"
    archive=$work/$name.7z
    if ! 7zz a -bso0 -bsp0 "${switches[@]}" "$archive" text.txt random.bin empty.txt >"$work/7zz.log" 2>&1; then
        echo "FAILED: 7zz could not make the $name archive" >&2
        cat "$work/7zz.log" >&2
        failures=$((failures + 1))
        continue
    fi
    compare "7z $name" "${emulator[@]}" "$check" 7z "$archive"
done

# Cabinet: stored and MSZIP.
for kind in stored mszip; do
    archive=$work/$kind.cab
    options=()
    [ $kind = mszip ] && options=(--zip)
    if ! gcab --create "${options[@]}" "$archive" text.txt random.bin empty.txt >"$work/gcab.log" 2>&1; then
        echo "FAILED: gcab could not make the $kind cabinet" >&2
        cat "$work/gcab.log" >&2
        failures=$((failures + 1))
        continue
    fi
    mkdir "$work/out-$kind"
    compare "cab $kind" "${emulator[@]}" "$check" cab "$archive" "$work/out-$kind"
done

if [ "$failures" -gt 0 ]; then
    echo "$failures case(s) failed" >&2
    exit 1
fi
echo "all cases passed"
