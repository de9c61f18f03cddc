#!/usr/bin/env bash
# Makes the packages under build/packages/ (Debian 12, as root, installing
# what is missing):
#   deb      arcfilter_VERSION_amd64.deb (the filter, the host's stand-in
#            libraries, the command, its man page and completion) and
#            arcfilter-dev_VERSION_amd64.deb (headers, arcfilter.pc, the
#            CMake package), built with the prefix /usr
#   windows  arcfilter-VERSION-windows-x64.zip for integrators (the DLL,
#            its import library, the headers, a README; where the command
#            is built, arcfilter.exe and the host's stand-in DLLs it needs)
#   bash scripts/package.sh [deb] [windows]     (both when none is named)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(deb windows)
for kind in "${kinds[@]}"; do
    case $kind in
        deb | windows) ;;
        *)
            echo "package.sh: unknown kind '$kind' (deb, windows)" >&2
            exit 2
            ;;
    esac
done

mkdir -p build/packages
for kind in "${kinds[@]}"; do
    if [ "$kind" = deb ]; then
        ensure_packages "${ARCFILTER_PACKAGE_PACKAGES[@]}" || {
            echo "package.sh: stopped: the packages above are needed to build the Debian packages" >&2
            exit 1
        }
        # Its own build folder: the packages' prefix is /usr, and so are the
        # folders the installed command looks in.
        cmake --preset release -B build/package-deb -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
        cmake --build build/package-deb
        rm -f build/packages/arcfilter*.deb
        (cd build/package-deb && cpack -G DEB)
    else
        ensure_packages "${ARCFILTER_WINDOWS_PACKAGES[@]}" || {
            echo "package.sh: stopped: the packages above are needed to build the Windows zip" >&2
            exit 1
        }
        # The command in the zip is linked with the decoders for Windows.
        decoders=$(bash scripts/mingw_decoders.sh build/mingw-decoders)
        cmake --preset mingw-release -DARCFILTER_MINGW_DECODERS="$decoders" >/dev/null
        cmake --build --preset mingw-release
        rm -f build/packages/arcfilter-*-windows-x64.zip
        (cd build/mingw-release && cpack -G ZIP)
    fi
done
rm -rf build/packages/_CPack_Packages
echo "== packages"
ls -l build/packages
