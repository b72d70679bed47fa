# SPDX-License-Identifier: MIT
# Where the library, its headers and its packages go: ZYVEL_INSTALL_LIBDIR and
# ZYVEL_INSTALL_INCLUDEDIR. Distributions may pass CMAKE_INSTALL_LIBDIR and
# CMAKE_INSTALL_INCLUDEDIR as absolute paths (/usr/lib/x86_64-linux-gnu); one inside the install
# prefix is taken relative to it, so that the CMake package stays relocatable and a staged install
# (DESTDIR) works from where it lies. One outside the prefix stays absolute.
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
