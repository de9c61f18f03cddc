#!/usr/bin/env bash
# The packages as a user gets them: scripts/package.sh deb on a new Debian 12
# root, then on another new root `apt-get install` of the two packages and
# the checks of tests/install/installed_package_check.sh (the command lists
# a 7z, the man page and completion are there, a host builds against the
# headers with pkg-config and with find_package). Prints the time of each
# step. Runs scripts/fresh_machine.sh, so root is needed.
set -euo pipefail
cd "$(dirname "$0")/.."

share=$(mktemp -d "${TMPDIR:-/tmp}/arcfilter-packages.XXXXXX")
trap 'rm -rf "$share"' EXIT
chmod 0755 "$share"
export ARCFILTER_FRESH_SHARE=$share

start=$SECONDS
bash scripts/fresh_machine.sh 'bash scripts/package.sh deb && cp build/packages/*.deb /share/'
built=$((SECONDS - start))

start=$SECONDS
bash scripts/fresh_machine.sh 'bash tests/install/installed_package_check.sh /share'
checked=$((SECONDS - start))
echo "package_test.sh: packages built on a new root in ${built}s; installed and checked on another in ${checked}s"
