# SPDX-License-Identifier: MIT
# Where the library, its headers and its packages go: ZYVEL_INSTALL_LIBDIR and
# ZYVEL_INSTALL_INCLUDEDIR; and the service manager's files (below). Distributions may pass
# CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR as absolute paths (/usr/lib/x86_64-linux-gnu);
# one inside the install prefix is taken relative to it, so that the CMake package stays
# relocatable and a staged install (DESTDIR) works from where it lies. One outside the prefix
# stays absolute.
function(zyvel_install_dir var dir)
  if(IS_ABSOLUTE "${dir}")
    cmake_path(IS_PREFIX CMAKE_INSTALL_PREFIX "${dir}" NORMALIZE inside)
    if(inside)
      file(RELATIVE_PATH dir "${CMAKE_INSTALL_PREFIX}" "${dir}")
      if(dir STREQUAL "")
        set(dir .)
      endif()
    endif()
  endif()
  set(${var} "${dir}" PARENT_SCOPE)
endfunction()
zyvel_install_dir(ZYVEL_INSTALL_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
zyvel_install_dir(ZYVEL_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
# The demonstration programs: ZYVEL_INSTALL_SAMPLES_DIR, and ZYVEL_SAMPLES_FROM_BINDIR, the way
# from the programs' folder to it, by which an installed zyvel-session finds them from any prefix.
zyvel_install_dir(zyvel_libexecdir "${CMAKE_INSTALL_LIBEXECDIR}")
set(ZYVEL_INSTALL_SAMPLES_DIR ${zyvel_libexecdir}/zyvel)
file(RELATIVE_PATH ZYVEL_SAMPLES_FROM_BINDIR ${CMAKE_INSTALL_FULL_BINDIR}
  ${CMAKE_INSTALL_FULL_LIBEXECDIR}/zyvel)

# Where the service manager looks for the directory's units and snippets:
# ZYVEL_SYSTEMD_UNIT_DIR, ZYVEL_SYSTEMD_USER_UNIT_DIR, ZYVEL_TMPFILES_DIR and ZYVEL_SYSUSERS_DIR,
# cache entries a builder may set (relative to the prefix, or absolute). Their default is what
# `pkg-config systemd` says: as it is for the prefix systemd itself was built for (on some
# distributions units go to /lib there, not /usr/lib), and with its prefixes set to ours for any
# other prefix, so that a private install stays within its prefix; without an answer, the
# prefix's lib/systemd/system, lib/systemd/user, lib/tmpfiles.d and lib/sysusers.d. Each is left
# in ZYVEL_INSTALL_<NAME> as the library's folders are.
find_package(PkgConfig QUIET)
set(zyvel_systemd_prefix "")
if(PKG_CONFIG_EXECUTABLE)
  execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --variable=prefix systemd
    OUTPUT_VARIABLE zyvel_systemd_prefix OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
    RESULT_VARIABLE zyvel_systemd_status)
  if(NOT zyvel_systemd_status EQUAL 0)
    set(zyvel_systemd_prefix "")
  endif()
endif()
get_filename_component(zyvel_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
# zyvel_systemd_dir(NAME PKG_CONFIG_VARIABLE FALLBACK DOC)
function(zyvel_systemd_dir name variable fallback doc)
  set(dir "")
  if(zyvel_systemd_prefix AND NOT DEFINED CACHE{ZYVEL_${name}})
    set(prefixes "")
    if(NOT zyvel_systemd_prefix STREQUAL zyvel_prefix)
      set(prefixes --define-variable=prefix=${zyvel_prefix}
        --define-variable=rootprefix=${zyvel_prefix} --define-variable=root_prefix=${zyvel_prefix})
    endif()
    execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} ${prefixes} --variable=${variable} systemd
      OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT IS_ABSOLUTE "${dir}")
      set(dir "")
    endif()
  endif()
  if(dir STREQUAL "")
    set(dir ${fallback})
  else()
    zyvel_install_dir(dir "${dir}")
  endif()
  # STRING, not PATH: a relative folder given with -D stays relative to the prefix.
  set(ZYVEL_${name} "${dir}" CACHE STRING "${doc}")
  zyvel_install_dir(installed "${ZYVEL_${name}}")
  set(ZYVEL_INSTALL_${name} "${installed}" PARENT_SCOPE)
endfunction()
zyvel_systemd_dir(SYSTEMD_UNIT_DIR systemdsystemunitdir lib/systemd/system
  "Folder of the system units (default: pkg-config systemd's systemdsystemunitdir)")
zyvel_systemd_dir(SYSTEMD_USER_UNIT_DIR systemduserunitdir lib/systemd/user
  "Folder of the user units (default: pkg-config systemd's systemduserunitdir)")
zyvel_systemd_dir(TMPFILES_DIR tmpfilesdir lib/tmpfiles.d
  "Folder of the tmpfiles.d snippets (default: pkg-config systemd's tmpfilesdir)")
zyvel_systemd_dir(SYSUSERS_DIR sysusersdir lib/sysusers.d
  "Folder of the sysusers.d snippets (default: pkg-config systemd's sysusersdir)")
