#!/usr/bin/env bash
# On a new Debian 12 root, as root: installs the packages in DIR with apt,
# then checks what a user and a host integrator get from them.
#   bash tests/install/installed_package_check.sh DIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: installed_package_check.sh DIR" >&2; exit 2; }
packages=$1
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
export DEBIAN_FRONTEND=noninteractive

fail() {
    echo "installed_package_check: FAILED: $*" >&2
    exit 1
}

apt-get update -qq
start=$SECONDS
(cd "$packages" && apt-get install -y -qq ./arcfilter_*.deb ./arcfilter-dev_*.deb </dev/null >/dev/null)
echo "installed_package_check: apt-get install of the packages took $((SECONDS - start))s"

# The tools of the checks themselves, after the packages: the packages must
# bring everything the command needs.
command -v arcfilter >/dev/null || fail "arcfilter is not on PATH"
arcfilter --version
arcfilter info >/dev/null || fail "arcfilter info"
apt-get install -y -qq 7zip man-db gcc pkgconf cmake ninja-build gcab bash-completion </dev/null >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in/sub"
printf 'first entry\n' >"$work/in/a.txt"
printf 'second entry, in a folder\n' >"$work/in/sub/b.txt"
(cd "$work/in" && 7zz a -bd "$work/sample.7z" a.txt sub/b.txt >/dev/null)
listing=$(arcfilter list "$work/sample.7z")
echo "$listing"
grep -q 'a\.txt' <<<"$listing" || fail "the 7z's entry a.txt is not listed"
grep -q 'sub\\b\.txt' <<<"$listing" || fail "the 7z's entry sub\\b.txt is not listed"
[ "$(arcfilter extract "$work/sample.7z" 2 --stdout)" = "second entry, in a folder" ] ||
    fail "extract --stdout did not give the entry's bytes"

man -w 1 arcfilter >/dev/null || fail "man 1 arcfilter: no page"
man 1 arcfilter 2>/dev/null | grep -q 'extract' || fail "the man page does not describe extract"
# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion
_completion_loader arcfilter 2>/dev/null || true
complete -p arcfilter >/dev/null 2>&1 || fail "no bash completion for arcfilter"

# A host built against the installed headers and library, both ways, run
# through the example host's own checks.
for way in installed-cmake installed-pkgconfig; do
    bash "$repo/tests/example/example_host_test.sh" "$way" cc "$repo/examples/host" /usr ||
        fail "the example host built with $way"
done
echo "installed_package_check: passed"
