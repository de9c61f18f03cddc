#!/usr/bin/env bash
# Cross-builds the decoding libraries of the reference host for 64-bit
# Windows (MinGW-w64, posix threads) from Debian's own source packages, as
# static libraries in one prefix:
#   bash scripts/mingw_decoders.sh [-jN] [BUILD_FOLDER]    (default build/mingw-decoders)
# liblzma (xz-utils), libbz2 (bzip2), libmspack, nettle (its symmetric
# algorithms only) and libarchive (its readers, with no other library than
# those) go into BUILD_FOLDER/KEY/ (include/, lib/, lib/pkgconfig/), KEY
# naming the source packages' versions; the header-only libraries the
# command uses (fmt, CLI11, nlohmann-json) are copied there from their
# installed -dev packages, and zlib is Debian's MinGW build. The sources
# come through apt's own client with a private configuration and state in
# BUILD_FOLDER/apt (the same Debian sources as apt's, of type deb-src);
# nothing else is downloaded and the system's apt state is left as it is.
# A prefix is complete once its stamp file is written: a second run with
# the same versions builds nothing, a run cut short is done again.
# BUILD_FOLDER/current names the last complete prefix; the prefix's path is
# printed on standard output. Quiet on success; a failing step shows the
# end of its log. Runs as root (installing what is missing) or as a user.
# Users of the libraries compile with -DLIBARCHIVE_STATIC -DLZMA_API_STATIC
# -D_FILE_OFFSET_BITS=64 (libmspack checks that its off_t is the caller's).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/scripts/deps.sh"
source "$repo/scripts/debian_sources.sh"

usage() {
    echo "usage: bash scripts/mingw_decoders.sh [-jN] [BUILD_FOLDER]" >&2
    exit 2
}
jobs=$(nproc)
if [[ ${1:-} =~ ^-j([1-9][0-9]*)$ ]]; then
    jobs=${BASH_REMATCH[1]}
    shift
fi
[ $# -le 1 ] || usage
case ${1:-} in -*) usage ;; esac
build=${1:-build/mingw-decoders}
mkdir -p "$build"
build=$(cd "$build" && pwd)

fail() {
    echo "mingw_decoders.sh: $*" >&2
    exit 1
}

ensure_packages "${ARCFILTER_DECODER_PACKAGES[@]}" ||
    fail "stopped: the packages above are needed to build the decoders"

# --- the source packages ------------------------------------------------------
sources=(xz-utils bzip2 libmspack nettle libarchive)
apt_dir=$build/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$build/downloads"
debian_source_package_sources >"$apt_dir/deb-src.sources"
grep -q '^Types: deb-src' "$apt_dir/deb-src.sources" ||
    fail "apt's configuration names no Debian source to take the source packages from"
apt_options=(
    -o Dir::Etc::SourceList="$apt_dir/deb-src.sources" -o Dir::Etc::SourceParts=/dev/null
    -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
)
if [ "$(id -u)" -eq 0 ]; then
    # apt downloads as its own user, who cannot write in this folder.
    apt_options+=(-o APT::Sandbox::User=root)
fi
if ! output=$(apt-get -q "${apt_options[@]}" update 2>&1); then
    printf '%s\n' "$output" | tail -n 20 >&2
    fail "could not read the index of Debian's source packages (above)"
fi
# The source packages apt would fetch, as NAME_VERSION.dsc.
if ! output=$(apt-get -q "${apt_options[@]}" source --print-uris "${sources[@]}" 2>&1); then
    printf '%s\n' "$output" | grep '^E: ' >&2 || printf '%s\n' "$output" | tail -n 20 >&2
    fail "a source package cannot be fetched (above)"
fi
declare -A version
for name in "${sources[@]}"; do
    dsc=$(awk -v name="$name" '$2 ~ "^" name "_[^_]*[.]dsc$" { print $2; exit }' <<<"$output")
    [ -n "$dsc" ] || fail "apt names no source package $name"
    version[$name]=${dsc#"${name}_"}
    version[$name]=${version[$name]%.dsc}
done

# What else a prefix is made of: the header-only packages it copies, the
# compiler, and this script with the files it installs.
recipe=$(
    dpkg-query -W -f='${Package}=${Version}\n' libfmt-dev libcli11-dev nlohmann-json3-dev libz-mingw-w64-dev
    x86_64-w64-mingw32-gcc-posix --version | head -n 1
    cat "$repo/scripts/mingw_decoders.sh" "$repo/cmake/mingw/fmt-config.cmake" "$repo/cmake/mingw-w64.cmake"
)
key=""
for name in "${sources[@]}"; do key+="$name-${version[$name]}."; done
key+=$(sha256sum <<<"$recipe" | cut -c1-8)
prefix=$build/$key
stamp=$prefix/.complete
if [ -f "$stamp" ]; then
    ln -sfn "$key" "$build/current"
    echo "$prefix"
    exit 0
fi

work=$build/work/$key
rm -rf "$prefix" "$work"
mkdir -p "$prefix/include" "$prefix/lib/pkgconfig" "$work/logs" "$work/src"

# step NAME COMMAND...: runs COMMAND with its output in NAME's log; on
# failure shows the log's end and stops.
step() {
    local name=$1 log=$work/logs/$1.log
    shift
    if ! "$@" >>"$log" 2>&1; then
        echo "mingw_decoders.sh: $name failed; the end of its log ($log):" >&2
        tail -n 40 "$log" >&2
        exit 1
    fi
}

# apt checks each file against the signed index; files already downloaded
# are kept and not fetched again.
(cd "$build/downloads" && step download apt-get -q "${apt_options[@]}" source --download-only "${sources[@]}")
declare -A tree
for name in "${sources[@]}"; do
    tree[$name]=$work/src/$name
    step "unpack-$name" dpkg-source --no-copy -x "$build/downloads/${name}_${version[$name]}.dsc" "${tree[$name]}"
done

triple=x86_64-w64-mingw32
cross=(CC="$triple-gcc-posix" AR="$triple-ar" RANLIB="$triple-ranlib")
configure=(--host="$triple" --prefix="$prefix" --disable-shared --enable-static)

build_lzma() {
    mkdir -p "$work/build/xz-utils" && cd "$work/build/xz-utils"
    step liblzma "${tree[xz-utils]}/configure" "${configure[@]}" "${cross[@]}" --disable-xz --disable-xzdec \
        --disable-lzmadec --disable-lzmainfo --disable-lzma-links --disable-scripts --disable-doc --disable-nls
    step liblzma make -C src/liblzma -j"$jobs"
    step liblzma make -C src/liblzma install
}

build_bz2() {
    # Its Makefile builds in the source tree, with flags of its own.
    cd "${tree[bzip2]}"
    step libbz2 make -j"$jobs" "${cross[@]}" libbz2.a
    cp bzlib.h "$prefix/include/"
    cp libbz2.a "$prefix/lib/"
}

build_mspack() {
    mkdir -p "$work/build/libmspack" && cd "$work/build/libmspack"
    step libmspack "${tree[libmspack]}/configure" "${configure[@]}" "${cross[@]}"
    step libmspack make -j"$jobs" libmspack.la
    step libmspack make install-libLTLIBRARIES install-includeHEADERS install-pkgconfigDATA
}

build_nettle() {
    mkdir -p "$work/build/nettle" && cd "$work/build/nettle"
    step nettle "${tree[nettle]}/configure" "${configure[@]}" "${cross[@]}" --disable-public-key \
        --disable-documentation
    # Debian's patch of aclocal.m4 and configure leaves config.h.in as it
    # is; make would otherwise want autoheader to remake it.
    step nettle make -j"$jobs" AUTOHEADER=true libnettle.a
    step nettle make AUTOHEADER=true install-headers install-static install-pkgconfig
}

build_libarchive() {
    # With the project's toolchain, over the libraries above; one of its
    # configure checks runs a program, under Wine (a prefix in the build
    # folder). Only the readers and writers of libarchive itself, over
    # zlib, libbz2 and liblzma.
    local dir=$work/build/libarchive
    local off=(MBEDTLS NETTLE OPENSSL LIBB2 LZ4 LZO ZSTD LIBXML2 EXPAT PCREPOSIX PCRE2POSIX LIBGCC CNG TAR CPIO
        CAT XATTR ACL ICONV TEST WERROR)
    local options=() option
    for option in "${off[@]}"; do options+=("-DENABLE_$option=OFF"); done
    step libarchive cmake -G Ninja -S "${tree[libarchive]}" -B "$dir" \
        -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" -DARCFILTER_MINGW_DECODERS="$prefix" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS="-DLZMA_API_STATIC" -DBUILD_TESTING=OFF \
        -DENABLE_LZMA=ON -DENABLE_ZLIB=ON -DENABLE_BZip2=ON -DPOSIX_REGEX_LIB=NONE \
        -DZLIB_LIBRARY="/usr/$triple/lib/libz.a" "${options[@]}"
    step libarchive cmake --build "$dir" -j "$jobs" --target archive_static
    cp "${tree[libarchive]}/libarchive/archive.h" "${tree[libarchive]}/libarchive/archive_entry.h" "$prefix/include/"
    cp "$dir/libarchive/libarchive_static.a" "$prefix/lib/libarchive.a"
    cp "$dir/build/pkgconfig/libarchive.pc" "$prefix/lib/pkgconfig/"
}

# libarchive needs the other three decoders; nettle and libmspack need
# nothing, so they build beside them.
wait_all() {
    local pid status=0
    for pid in "$@"; do wait "$pid" || status=1; done
    [ "$status" -eq 0 ] || exit 1
}
(build_lzma) &
lzma=$!
(build_bz2) &
bz2=$!
(build_mspack) &
mspack=$!
(build_nettle) &
nettle=$!
wait_all "$lzma" "$bz2" "$mspack" "$nettle"
(build_libarchive)

# The header-only libraries, from the installed -dev packages: never the
# build machine's include folder itself on MinGW's path.
cp -r /usr/include/fmt /usr/include/CLI /usr/include/nlohmann "$prefix/include/"
mkdir -p "$prefix/lib/cmake/fmt" "$prefix/share/cmake"
cp "$repo/cmake/mingw/fmt-config.cmake" "$prefix/lib/cmake/fmt/"
cp -r /usr/share/cmake/CLI11 /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"

# The pkg-config files name their prefix relative to their own folder, so
# that the prefix can be moved; libtool's files are not needed.
sed -i "s|$prefix|\${pcfiledir}/../..|g" "$prefix"/lib/pkgconfig/*.pc
rm -f "$prefix"/lib/*.la
{
    for name in "${sources[@]}"; do echo "$name=${version[$name]}"; done
    echo "$recipe" | head -n 5
} >"$prefix/versions"

touch "$stamp"
ln -sfn "$key" "$build/current"
rm -rf "$build/work"
echo "$prefix"
