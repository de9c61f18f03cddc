#!/usr/bin/env bash
# The main job: installs what the command needs (Debian 12, as root), builds
# the release preset (the filter, the host's stand-in libraries and the
# command; no test programs), makes a small 7z archive with 7zz, lists it
# through the filter and writes its first entry to standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

if ! ensure_packages "${ARCFILTER_COMMAND_PACKAGES[@]}"; then
    echo "run.sh: stopped: the packages above are needed to build and run the command" >&2
    exit 1
fi
cmake --preset release >/dev/null
cmake --build --preset release

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in/docs"
printf 'Hello from arcfilter.\n' >"$work/in/hello.txt"
printf 'Entries are listed with their path, size and DOS time stamp.\n' >"$work/in/docs/readme.txt"
# Files only (7zz then stores no folder entry), so entry 1 is a file.
(cd "$work/in" && 7zz a -bd "$work/sample.7z" hello.txt docs/readme.txt >/dev/null)

echo "== arcfilter list sample.7z"
build/release/bin/arcfilter list "$work/sample.7z"
echo
echo "== arcfilter extract sample.7z 1 --stdout"
build/release/bin/arcfilter extract "$work/sample.7z" 1 --stdout
