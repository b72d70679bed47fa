# SPDX-License-Identifier: MIT
# Install rules. Everything but an absolute directory outside the prefix is placed relative to the
# prefix chosen at install time (cmake --install build --prefix DIR), so one build can be
# installed anywhere.
include(CMakePackageConfigHelpers)

install(TARGETS olvet zyvelctl zyvel-session zyvel-directoryd zyvel-stdio-bridge
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The demonstration host is no command of a user's: zyvel-session starts it from there.
install(TARGETS zyvel-samples RUNTIME DESTINATION ${ZYVEL_INSTALL_SAMPLES_DIR})

install(TARGETS zyvel zyvel_shared EXPORT zyvelTargets
  ARCHIVE DESTINATION ${ZYVEL_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${ZYVEL_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/platform/include/zyvel/export.h
              ${PROJECT_SOURCE_DIR}/platform/include/zyvel/ipc.h
              ${PROJECT_SOURCE_DIR}/platform/include/zyvel/text.h
              ${ZYVEL_VERSION_HEADER}
  DESTINATION ${ZYVEL_INSTALL_INCLUDEDIR}/zyvel)
# The protocols the programs speak beside the library's calls: the directory's, the monitor's, and
# the rules of endpoint names.
install(FILES ${PROJECT_SOURCE_DIR}/platform/include/zyvel/protocol/directory.h
              ${PROJECT_SOURCE_DIR}/platform/include/zyvel/protocol/monitor.h
              ${PROJECT_SOURCE_DIR}/platform/include/zyvel/protocol/endpoints.h
  DESTINATION ${ZYVEL_INSTALL_INCLUDEDIR}/zyvel/protocol)

# The CMake package: find_package(zyvel) gives zyvel::zyvel (shared) and zyvel::zyvel_static.
set(zyvel_cmake_dir ${ZYVEL_INSTALL_LIBDIR}/cmake/zyvel)
install(EXPORT zyvelTargets NAMESPACE zyvel:: DESTINATION ${zyvel_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zyvelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zyvelConfig.cmake INSTALL_DESTINATION ${zyvel_cmake_dir})
# A version keeps the binary interface of those of its major version from ZYVEL_ABI_SINCE on
# (docs/ABI.md), so it stands in for any of them; not for one before, whose soname differed. The
# usual same-major rule is a file of its own, as it may return early; the version file includes
# it and then sets the floor.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zyvelConfigVersionMajor.cmake
  COMPATIBILITY SameMajorVersion)
file(WRITE ${PROJECT_BINARY_DIR}/zyvelConfigVersion.cmake "\
# Generated: the same major version (zyvelConfigVersionMajor.cmake), from ${ZYVEL_ABI_SINCE} on.
include(\"\${CMAKE_CURRENT_LIST_DIR}/zyvelConfigVersionMajor.cmake\")
# A range is taken as that file judges it.
if(PACKAGE_VERSION_COMPATIBLE AND PACKAGE_FIND_VERSION AND NOT PACKAGE_FIND_VERSION_RANGE
   AND PACKAGE_FIND_VERSION VERSION_LESS \"${ZYVEL_ABI_SINCE}\")
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
endif()
")
install(FILES ${PROJECT_BINARY_DIR}/zyvelConfigVersionMajor.cmake DESTINATION ${zyvel_cmake_dir})
install(FILES ${PROJECT_BINARY_DIR}/zyvelConfig.cmake ${PROJECT_BINARY_DIR}/zyvelConfigVersion.cmake
  DESTINATION ${zyvel_cmake_dir})

# The pkg-config file names absolute directories, so the prefix is filled in when installing,
# not when configuring; a directory given absolute is written as it is.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${ZYVEL_INSTALL_${kind}}")
    set(ZYVEL_PC_${kind} "${ZYVEL_INSTALL_${kind}}")
  else()
    set(ZYVEL_PC_${kind} "\${prefix}/${ZYVEL_INSTALL_${kind}}")
  endif()
endforeach()
set(ZYVEL_PC_PREFIX "@ZYVEL_PC_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/zyvel.pc.in ${PROJECT_BINARY_DIR}/zyvel.pc.in @ONLY)
install(CODE "
  get_filename_component(ZYVEL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
  set(pc \"${ZYVEL_INSTALL_LIBDIR}/pkgconfig/zyvel.pc\")
  if(NOT IS_ABSOLUTE \"\${pc}\")
    set(pc \"\${ZYVEL_PC_PREFIX}/\${pc}\")
  endif()
  message(STATUS \"Installing: \$ENV{DESTDIR}\${pc}\")
  configure_file(\"${PROJECT_BINARY_DIR}/zyvel.pc.in\" \"\$ENV{DESTDIR}\${pc}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pc}\")
")

# The machine's directory as a system service, and a user's own as a user service: their units
# and the system's runtime folder, where the service manager looks (cmake/InstallDirs.cmake),
# whatever the library's folder. Each service names its program by the prefix installed to, so it
# is written at install time too.
set(zyvel_units ${PROJECT_SOURCE_DIR}/daemons/directory/systemd)
install(FILES ${zyvel_units}/zyvel-directoryd.socket DESTINATION ${ZYVEL_INSTALL_SYSTEMD_UNIT_DIR})
install(FILES ${zyvel_units}/user/zyvel-directoryd.socket
  DESTINATION ${ZYVEL_INSTALL_SYSTEMD_USER_UNIT_DIR})
install(FILES ${zyvel_units}/zyvel.conf DESTINATION ${ZYVEL_INSTALL_TMPFILES_DIR})
foreach(kind SYSTEM USER)
  if(kind STREQUAL SYSTEM)
    set(template ${zyvel_units}/zyvel-directoryd.service.in)
    set(unit_dir ${ZYVEL_INSTALL_SYSTEMD_UNIT_DIR})
  else()
    set(template ${zyvel_units}/user/zyvel-directoryd.service.in)
    set(unit_dir ${ZYVEL_INSTALL_SYSTEMD_USER_UNIT_DIR})
  endif()
  install(CODE "
    get_filename_component(prefix \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
    set(bindir \"${CMAKE_INSTALL_BINDIR}\")
    if(NOT IS_ABSOLUTE \"\${bindir}\")
      set(bindir \"\${prefix}/\${bindir}\")
    endif()
    # Quoted in the unit, so a space may be in it; a '%' would start a specifier there.
    string(REPLACE \"%\" \"%%\" ZYVEL_UNIT_PROGRAM \"\${bindir}/zyvel-directoryd\")
    set(unit \"${unit_dir}/zyvel-directoryd.service\")
    if(NOT IS_ABSOLUTE \"\${unit}\")
      set(unit \"\${prefix}/\${unit}\")
    endif()
    message(STATUS \"Installing: \$ENV{DESTDIR}\${unit}\")
    configure_file(\"${template}\" \"\$ENV{DESTDIR}\${unit}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")
  ")
endforeach()

install(FILES ${ZYVEL_MAN_PAGES_1} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${ZYVEL_MAN_PAGES_8} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/completion/olvet.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME olvet)
install(FILES ${PROJECT_SOURCE_DIR}/completion/zyvelctl.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME zyvelctl)
install(FILES ${PROJECT_SOURCE_DIR}/completion/zyvel-session.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME zyvel-session)
# zsh finds a distribution's completions in vendor-completions; a builder whose zsh looks
# elsewhere (site-functions) names that folder.
set(ZYVEL_ZSH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions CACHE STRING
  "Where the zsh completions go, relative to the prefix or absolute")
install(FILES ${PROJECT_SOURCE_DIR}/completion/_zyvelctl ${PROJECT_SOURCE_DIR}/completion/_olvet
  ${PROJECT_SOURCE_DIR}/completion/_zyvel-session DESTINATION ${ZYVEL_ZSH_COMPLETION_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
