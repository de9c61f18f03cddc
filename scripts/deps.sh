# Sourced by the other scripts: the Debian 12 packages the build and the
# tests need, and a function that installs the missing ones.

# Enough to build the release preset (the filter, the host's stand-ins and
# the command) and to make the main job's sample archive (7zip).
ARCFILTER_COMMAND_PACKAGES=(
    build-essential cmake ninja-build pkgconf
    libarchive-dev liblzma-dev libbz2-dev zlib1g-dev libmspack-dev nettle-dev
    libcli11-dev nlohmann-json3-dev libfmt-dev 7zip
)
# The Debian packages (dpkg-shlibdeps finds ELF files with file) and the
# Windows zip.
ARCFILTER_PACKAGE_PACKAGES=(
    "${ARCFILTER_COMMAND_PACKAGES[@]}" dpkg-dev file
)
ARCFILTER_WINDOWS_PACKAGES=(
    cmake ninja-build g++-mingw-w64-x86-64-posix
)
# The decoding libraries cross-built for Windows from Debian's source
# packages (scripts/mingw_decoders.sh): dpkg-source unpacks them, make, m4
# (nettle's assembly) and CMake build them, Wine runs one of libarchive's
# configure checks; zlib is Debian's MinGW build, and the command's
# header-only libraries are copied from their -dev packages.
ARCFILTER_DECODER_PACKAGES=(
    "${ARCFILTER_WINDOWS_PACKAGES[@]}" dpkg-dev make m4 xz-utils wine64 libz-mingw-w64-dev
    libcli11-dev nlohmann-json3-dev libfmt-dev
)
# Enough to build the linux preset, tests and benchmarks included.
ARCFILTER_BUILD_PACKAGES=(
    "${ARCFILTER_COMMAND_PACKAGES[@]}" googletest libgtest-dev libbenchmark-dev
)
# Everything the suites, the benchmarks and the fuzz targets use: the MinGW
# cross compiler, Wine and what the Windows decoders are built with, the archivers that make test archives, groff to
# render the man page, clang's fuzzer and sanitizer runtimes, the measuring
# tools, Dask's distributed scheduler for the cluster driver, and the time
# zones that extraction's local times are tested in.
ARCFILTER_ALL_PACKAGES=(
    "${ARCFILTER_BUILD_PACKAGES[@]}" "${ARCFILTER_PACKAGE_PACKAGES[@]}"
    "${ARCFILTER_DECODER_PACKAGES[@]}" time tzdata
    gcab cabextract libarchive-tools groff-base valgrind gnuplot-nox
    clang-14 libfuzzer-14-dev libclang-rt-14-dev clang-format hyperfine
    python3-distributed
)

# ensure_packages NAME...: installs those not installed (one apt-get update
# first) when run as root. Returns non-zero, naming the missing packages and
# the command that installs them, when some are missing and this is not root,
# or when the installation fails.
ensure_packages() {
    local missing=() package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages (not root, so not installing them): ${missing[*]}" >&2
        echo "Install them with: sudo apt-get install -y ${missing[*]}" >&2
        return 1
    fi
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    if ! { apt-get update -qq && apt-get install -y -qq "${missing[@]}" </dev/null; }; then
        echo "Could not install: ${missing[*]}" >&2
        return 1
    fi
}
