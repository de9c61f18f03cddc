#!/usr/bin/env bash
# cmake --install of BUILD into a scratch prefix, then what an integrator
# and a user rely on there:
#   install_test.sh BUILD SOURCE VERSION CC
set -uo pipefail
[ $# -eq 4 ] || { echo "usage: install_test.sh BUILD SOURCE VERSION CC" >&2; exit 2; }
build=$1 source=$2 version=$3 cc=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
failures=0
check() { # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
    else
        echo "FAILED: $what" >&2
        failures=$((failures + 1))
    fi
}

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || {
    cat "$work/install.log" >&2
    echo "FAILED: cmake --install" >&2
    exit 1
}
libdir=$(dirname "$(find "$prefix" -name 'libarcfilter.so.*.*.*' | head -1)")
check "the library is installed with its version" test -f "$libdir/libarcfilter.so.$version"
check "its SONAME is libarcfilter.so.${version%%.*}" \
    bash -c "readelf -d '$libdir/libarcfilter.so.$version' | grep -q 'SONAME.*\[libarcfilter.so.${version%%.*}\]'"
for standin in libhostutil.so libhostcore.so libwinplat.so; do
    check "the stand-in $standin is beside it" test -f "$libdir/$standin"
done
for header in abi.h filter.h host_io.h host_libs.h output_routines.h; do
    check "include/arcfilter/$header" test -f "$prefix/include/arcfilter/$header"
done
check "the man page arcfilter(1) names the version" \
    grep -q "$version" "$prefix/share/man/man1/arcfilter.1"
check "bash completion" test -f "$prefix/share/bash-completion/completions/arcfilter"

# The installed command finds the installed filter, relative to itself.
"$prefix/bin/arcfilter" --version >"$work/version" 2>&1
check "arcfilter --version gives $version" grep -qx "arcfilter $version" "$work/version"
check "the installed command loads the installed filter" grep -q "filter library $libdir/libarcfilter.so" "$work/version"

export PKG_CONFIG_PATH=$libdir/pkgconfig
check "pkg-config gives version $version" test "$(pkg-config --modversion arcfilter)" = "$version"

# The example host built against the installed tree both ways, each run
# through the example's own checks.
for way in installed-cmake installed-pkgconfig; do
    check "the example host built with $way" \
        bash "$source/tests/example/example_host_test.sh" "$way" "$cc" "$source/examples/host" "$prefix"
done

if [ "$failures" -gt 0 ]; then
    echo "install test: $failures check(s) failed" >&2
    exit 1
fi
echo "install test: passed"
