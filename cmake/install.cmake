# What `cmake --install` puts where (GNUInstallDirs), in two components:
# runtime (the filter, the host's stand-in libraries, the command, its man
# page and completion) and dev (headers, the CMake package, arcfilter.pc).
# On Windows the stand-in DLLs go into a component of their own: a real
# host brings its own hostutil.dll and hostcore.dll. Where the command is
# built the DLLs (not their import libraries) are in runtime, beside it:
# the filter it loads imports them.
include(CMakePackageConfigHelpers)

set(ARCFILTER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/arcfilter)

if(WIN32)
  set(standin_component standins)
  set(standin_targets hostutil hostcore)
else()
  set(standin_component runtime)
  set(standin_targets winplat hostutil hostcore)
endif()
set(standin_runtime_component ${standin_component})
if(WIN32 AND TARGET arcfilter_cli)
  set(standin_runtime_component runtime)
endif()

install(TARGETS arcfilter EXPORT arcfilterTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
if(WIN32)
  set(standin_export "")
else()
  set(standin_export EXPORT arcfilterTargets)
endif()
install(TARGETS ${standin_targets} ${standin_export}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${standin_runtime_component}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${standin_component}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${standin_component})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/arcfilter DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# find_package(arcfilter): the imported target arcfilter::arcfilter.
install(EXPORT arcfilterTargets NAMESPACE arcfilter:: DESTINATION ${ARCFILTER_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/arcfilterConfig.cmake.in
  ${PROJECT_BINARY_DIR}/arcfilterConfig.cmake INSTALL_DESTINATION ${ARCFILTER_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/arcfilterConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/arcfilterConfig.cmake ${PROJECT_BINARY_DIR}/arcfilterConfigVersion.cmake
  DESTINATION ${ARCFILTER_CMAKE_DIR} COMPONENT dev)

# pkg-config, with the prefix relative to the file's own folder so that an
# installed tree can be moved.
file(RELATIVE_PATH ARCFILTER_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" ARCFILTER_PC_TO_PREFIX "${ARCFILTER_PC_TO_PREFIX}")
# The linker finds the filter's own imports (the stand-ins) beside it.
if(WIN32)
  set(ARCFILTER_PC_LINK_EXTRA "")
else()
  set(ARCFILTER_PC_LINK_EXTRA " -Wl,-rpath-link,\${libdir}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/arcfilter.pc.in ${PROJECT_BINARY_DIR}/arcfilter.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/arcfilter.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

if(WIN32)
  # The README lists the command and the stand-ins where they are in the zip.
  set(ARCFILTER_README_COMMAND_FILES "")
  if(TARGET arcfilter_cli)
    file(READ ${PROJECT_SOURCE_DIR}/packaging/windows/README-command.txt ARCFILTER_README_COMMAND_FILES)
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README.txt ${PROJECT_BINARY_DIR}/README.txt @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION . COMPONENT runtime)
else()
  # The command's man page, its title carrying the version, and its bash
  # completion, which bash-completion loads by the command's name.
  configure_file(${PROJECT_SOURCE_DIR}/docs/arcfilter.1.in ${PROJECT_BINARY_DIR}/arcfilter.1 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/arcfilter.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/scripts/completion/arcfilter.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME arcfilter COMPONENT runtime)
endif()
