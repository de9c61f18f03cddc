# Cross build for 64-bit Windows with MinGW-w64 (the posix thread model of
# Debian's g++-mingw-w64-x86-64-posix). Test programs run under Wine through
# the cross-compiling emulator, so ctest runs them as it would on Windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ARCFILTER_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ARCFILTER_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ARCFILTER_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ARCFILTER_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ARCFILTER_MINGW_TRIPLE})
# The decoding libraries cross-built by scripts/mingw_decoders.sh (static
# archives, headers and pkg-config files under one prefix) are found there
# too. pkg-config reads only the prefix's files and MinGW's own, never the
# build machine's, whose include folders would be Linux headers.
set(ARCFILTER_MINGW_DECODERS "" CACHE PATH "Prefix of the decoding libraries built by scripts/mingw_decoders.sh")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ARCFILTER_MINGW_DECODERS)
set(ENV{PKG_CONFIG_LIBDIR} /usr/${ARCFILTER_MINGW_TRIPLE}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
if(ARCFILTER_MINGW_DECODERS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${ARCFILTER_MINGW_DECODERS})
  set(ENV{PKG_CONFIG_LIBDIR} ${ARCFILTER_MINGW_DECODERS}/lib/pkgconfig:$ENV{PKG_CONFIG_LIBDIR})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every executable carries its C++ runtime, libgcc and winpthread inside, so
# Wine needs no MinGW DLLs on its path.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The Wine prefix lives in the build folder, so builds do not share one.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_BINARY_DIR}/wine)
