# libarchive linked in takes only its 7z reader and the decompressors that
# needs; the shared library would load its whole set of dependencies (XML,
# ICU, ...) at every start of the command, a few milliseconds each time.
if(NOT TARGET refhost_libarchive)
  pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
  add_library(refhost_libarchive INTERFACE)
  option(ARCFILTER_STATIC_LIBARCHIVE "Link libarchive statically where its static library is installed" ON)
  find_library(LIBARCHIVE_STATIC_LIBRARY NAMES libarchive.a)
  if(WIN32 AND NOT LIBARCHIVE_STATIC_LIBRARY)
    message(FATAL_ERROR "libarchive.a is not in the decoders' prefix (ARCFILTER_MINGW_DECODERS): "
                        "build it with scripts/mingw_decoders.sh")
  endif()
  if((ARCFILTER_STATIC_LIBARCHIVE OR WIN32) AND LIBARCHIVE_STATIC_LIBRARY)
    find_package(LibLZMA REQUIRED)
    find_package(BZip2 REQUIRED)
    find_package(ZLIB REQUIRED)
    refhost_decoder(refhost_liblzma liblzma.a LibLZMA::LibLZMA LZMA_API_STATIC)
    refhost_decoder(refhost_libbz2 libbz2.a BZip2::BZip2)
    refhost_decoder(refhost_zlib libz.a ZLIB::ZLIB)
    target_include_directories(refhost_libarchive INTERFACE ${LIBARCHIVE_INCLUDE_DIRS})
    if(WIN32)
      target_compile_definitions(refhost_libarchive INTERFACE LIBARCHIVE_STATIC)
    endif()
    target_link_libraries(refhost_libarchive INTERFACE ${LIBARCHIVE_STATIC_LIBRARY} refhost_liblzma refhost_libbz2
                          refhost_zlib)
  else()
    target_link_libraries(refhost_libarchive INTERFACE PkgConfig::LIBARCHIVE)
  endif()
endif()
