# fmt for the MinGW build, from the decoders' prefix that
# scripts/mingw_decoders.sh makes: Debian ships fmt's headers but no Windows
# library, so both of its targets are the header-only library.
get_filename_component(_fmt_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
foreach(_fmt_target fmt fmt-header-only)
  if(NOT TARGET fmt::${_fmt_target})
    add_library(fmt::${_fmt_target} INTERFACE IMPORTED)
    set_target_properties(fmt::${_fmt_target} PROPERTIES
      INTERFACE_COMPILE_DEFINITIONS "FMT_HEADER_ONLY=1"
      INTERFACE_INCLUDE_DIRECTORIES "${_fmt_prefix}/include")
  endif()
endforeach()
unset(_fmt_target)
unset(_fmt_prefix)
set(fmt_FOUND TRUE)
