#!/usr/bin/env bash
# The source-package sources made from apt's configured Debian sources
# (scripts/debian_sources.sh), against a scratch apt configuration: one
# case a configuration, its sources.list and parts files, and the deb-src
# stanzas expected.
#   debian_sources_test.sh SOURCE
set -uo pipefail
[ $# -eq 1 ] || { echo "usage: debian_sources_test.sh SOURCE" >&2; exit 2; }
source "$1/scripts/debian_sources.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# run_case NAME: the files written under $work/NAME/etc before it, the
# expected stanzas in $work/NAME/expected.
run_case() {
    local name=$1 root=$work/$1
    mkdir -p "$root/etc/apt.conf.d" "$root/etc/sources.list.d"
    printf 'Dir::Etc "%s/etc";\n' "$root" >"$root/apt.conf"
    if ! APT_CONFIG=$root/apt.conf debian_source_package_sources >"$root/actual" 2>"$root/errors" ||
        [ -s "$root/errors" ]; then
        echo "FAILED: $name: the sources could not be read" >&2
        cat "$root/errors" >&2
        failures=$((failures + 1))
    elif ! diff -u "$root/expected" "$root/actual" >&2; then
        echo "FAILED: $name: other stanzas than expected (diff above)" >&2
        failures=$((failures + 1))
    else
        echo "ok: $name"
    fi
}

# One-line entries: Debian's keyring or none kept, with their components
# and key; source lines, other keyrings and comments left out.
mkdir -p "$work/one-line/etc"
cat >"$work/one-line/etc/sources.list" <<'LIST'
# the main archive
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://m/debian bookworm main contrib
deb http://m/debian-security bookworm-security main  # security
deb-src http://m/debian bookworm main
deb [signed-by=/etc/apt/keyrings/other.gpg] http://other/apt stable main
deb [ trusted=yes ] http://m/flat ./
LIST
cat >"$work/one-line/expected" <<'EXPECTED'
Types: deb-src
URIs: http://m/debian
Suites: bookworm
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://m/debian-security
Suites: bookworm-security
Components: main

Types: deb-src
URIs: http://m/flat
Suites: ./

EXPECTED
run_case one-line

# deb822 stanzas of the parts folder: the enabled binary ones whose keyring
# is Debian's or unnamed, their fields other than these dropped.
mkdir -p "$work/deb822/etc/sources.list.d"
cat >"$work/deb822/etc/sources.list.d/debian.sources" <<'SOURCES'
Types: deb
# a snapshot
URIs: http://m/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb deb-src
URIs: http://m/two
Suites: trixie
Components: main non-free
Architectures: amd64

Types: deb
URIs: http://m/off
Suites: bookworm
Components: main
Enabled: no

Types: deb-src
URIs: http://m/source
Suites: bookworm
Components: main
SOURCES
cat >"$work/deb822/etc/sources.list.d/other.sources" <<'SOURCES'
Types: deb
URIs: http://other/node
Suites: nodistro
Components: main
Signed-By: /usr/share/keyrings/other.gpg
SOURCES
cat >"$work/deb822/expected" <<'EXPECTED'
Types: deb-src
URIs: http://m/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://m/two
Suites: trixie
Components: main non-free

EXPECTED
run_case deb822

# Both forms at once: the one-line entries first.
mkdir -p "$work/both/etc/sources.list.d"
echo 'deb http://m/a bookworm main' >"$work/both/etc/sources.list"
echo 'deb http://m/b bookworm-updates main' >"$work/both/etc/sources.list.d/b.list"
printf 'Types: deb\nURIs: http://m/c\nSuites: bookworm-security\nComponents: main\n' \
    >"$work/both/etc/sources.list.d/c.sources"
for letter in a b c; do
    suite=bookworm
    [ $letter = b ] && suite=bookworm-updates
    [ $letter = c ] && suite=bookworm-security
    printf 'Types: deb-src\nURIs: http://m/%s\nSuites: %s\nComponents: main\n\n' $letter $suite
done >"$work/both/expected"
run_case both

# Nothing of Debian's: nothing.
mkdir -p "$work/none/etc"
echo 'deb [signed-by=/etc/apt/keyrings/other.gpg] http://other/apt stable main' >"$work/none/etc/sources.list"
: >"$work/none/expected"
run_case none

if [ "$failures" -gt 0 ]; then
    echo "$failures case(s) failed" >&2
    exit 1
fi
echo "all cases passed"
