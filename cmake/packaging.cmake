# CPack: Debian packages on Linux (arcfilter: the filter, the host's
# stand-in libraries, the command, its man page and completion;
# arcfilter-dev: headers, arcfilter.pc and the CMake package), and for
# Windows a zip for integrators (the DLL, its import library, the headers
# and a README; the stand-in DLLs stay out, a real host has its own).
# scripts/package.sh runs it.
set(CPACK_PACKAGE_NAME arcfilter)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "arcfilter")
set(CPACK_PACKAGE_CONTACT "arcfilter maintainers <maintainers@arcfilter.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Archive filter for a document-filtering host: Cabinet, 7z, self-extracting 7z")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/../packages)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_COMPONENTS_ALL runtime dev)
  set(CPACK_PACKAGE_FILE_NAME arcfilter-${PROJECT_VERSION}-windows-x64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime dev)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME arcfilter)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Archive filter for a document-filtering host, and the arcfilter command\nlibarcfilter lists and extracts Microsoft Cabinet files, 7z archives and\nself-extracting 7z programs for a host that drives it through its routine\ntable. The arcfilter command lists, extracts and scans real archives\nthrough it, over a reference host that decodes with libarchive and libmspack.")
  # The libraries the command and the filter load, found by dpkg-shlibdeps.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_DEV_PACKAGE_NAME arcfilter-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "arcfilter (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_DEV_DESCRIPTION "Headers, pkg-config file and CMake package of libarcfilter\nFor hosts that load the archive filter: the routine table, the host stream\nrecords and the output routines, as arcfilter/filter.h declares them,\nwith find_package(arcfilter) and pkg-config arcfilter.")
endif()

include(CPack)
