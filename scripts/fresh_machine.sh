#!/usr/bin/env bash
# Runs COMMAND as root on a new Debian 12 machine: a root made by mmdebstrap
# (nothing but apt) from the Debian sources this machine's apt is configured
# with, the repository's committed HEAD cloned into /root/arcfilter, COMMAND
# run there by bash in a private mount namespace. The root is made once and
# cached as a tarball; every run unpacks a new copy and removes it after.
# Downloaded packages are kept in the cache too, so a run installs them anew
# without fetching them again.
#   bash scripts/fresh_machine.sh [--keep] 'COMMAND'
# --keep leaves the root in place and prints where it is.
# ARCFILTER_FRESH_CACHE names the cache folder (default: ~/.cache/arcfilter-fresh-machine).
# ARCFILTER_FRESH_SHARE=DIR binds DIR of this machine at /share in the root.
set -euo pipefail

usage() {
    echo "usage: bash scripts/fresh_machine.sh [--keep] 'COMMAND'" >&2
    exit 2
}
keep=0
if [ "${1:-}" = --keep ]; then
    keep=1
    shift
fi
[ $# -eq 1 ] && [ -n "$1" ] || usage
command=$1

if [ "$(id -u)" -ne 0 ]; then
    echo "fresh_machine.sh: must run as root (it makes and enters a root with mmdebstrap and chroot)" >&2
    exit 1
fi
repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/scripts/deps.sh"
source "$repo/scripts/debian_sources.sh"
ensure_packages mmdebstrap git || {
    echo "fresh_machine.sh: stopped: mmdebstrap and git are needed" >&2
    exit 1
}

cache=${ARCFILTER_FRESH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/arcfilter-fresh-machine}
mkdir -p "$cache/archives/partial"
work=$(mktemp -d "${TMPDIR:-/tmp}/arcfilter-fresh.XXXXXX")
cleanup() {
    if [ "$keep" -eq 1 ]; then
        echo "fresh_machine.sh: the root is kept in $work/root" >&2
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT

# Both the one-line and the deb822 sources go into one file that mmdebstrap
# pastes into the root's apt configuration.
debian_sources >"$work/sources"
one_line=$(grep -c '^deb' "$work/sources" || true)
stanzas=$(grep -c '^Types:' "$work/sources" || true)
if [ "$one_line" -eq 0 ] && [ "$stanzas" -eq 0 ]; then
    echo "fresh_machine.sh: apt's configuration names no Debian source" >&2
    exit 1
fi
if [ "$one_line" -gt 0 ] && [ "$stanzas" -gt 0 ]; then
    # mmdebstrap takes one format a file: each kind its own.
    grep '^deb' "$work/sources" >"$work/sources.list"
    grep -v '^deb' "$work/sources" >"$work/sources.sources"
    mirrors=("$work/sources.list" "$work/sources.sources")
else
    mirrors=("$work/sources")
fi

key=$(sha256sum "$work/sources" | cut -c1-16)
tarball="$cache/bookworm-apt-$key.tar"
if [ ! -s "$tarball" ]; then
    echo "fresh_machine.sh: making a new Debian 12 root (cached as $tarball)" >&2
    mmdebstrap --quiet --variant=apt --format=tar bookworm "$tarball.part" "${mirrors[@]}"
    mv "$tarball.part" "$tarball"
fi

root="$work/root"
mkdir "$root"
tar -xf "$tarball" -C "$root"
git clone --quiet --no-hardlinks "$repo" "$root/root/arcfilter"
cp /etc/resolv.conf "$root/etc/resolv.conf"
share=${ARCFILTER_FRESH_SHARE:-}
if [ -n "$share" ]; then mkdir -p "$root/share"; fi

# The mounts live only in the new namespace and go with it.
status=0
unshare --mount --propagation private --fork bash -euo pipefail -c '
    root=$1 cache=$2 share=$3 command=$4
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    mount --bind "$cache/archives" "$root/var/cache/apt/archives"
    if [ -n "$share" ]; then mount --bind "$share" "$root/share"; fi
    exec chroot "$root" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" CI="${CI:-}" \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        bash -c "cd /root/arcfilter && $command"
' fresh "$root" "$cache" "$share" "$command" || status=$?
exit $status
