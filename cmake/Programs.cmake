# SPDX-License-Identifier: MIT
# Which copy of the library a program links: zyvel_library stands for libzyvel.so in a program
# marked with zyvel_shared_program() while ZYVEL_SHARED_PROGRAMS is on, and for the static
# library everywhere else (olvet, the demonstration host, the tests, which reach inside it). The
# parts the programs share link zyvel_library, so that each program gets one copy of the library,
# never both: two would mean two runtimes in one process.
add_library(zyvel_library INTERFACE)
target_link_libraries(zyvel_library INTERFACE
  $<IF:$<BOOL:$<TARGET_PROPERTY:ZYVEL_LINKS_SHARED>>,zyvel_shared,zyvel>)

# The programs find the installed library by the way from their folder to the library's, so that
# an install under any prefix, also one staged under DESTDIR, runs where it lies; not when the
# library goes to a folder the loader searches anyway, where a search path would only be noise.
set(zyvel_full_libdir ${ZYVEL_INSTALL_LIBDIR})
if(NOT IS_ABSOLUTE "${zyvel_full_libdir}")
  set(zyvel_full_libdir ${CMAKE_INSTALL_PREFIX}/${zyvel_full_libdir})
endif()
cmake_path(NORMAL_PATH zyvel_full_libdir)
cmake_path(NORMAL_PATH CMAKE_INSTALL_FULL_BINDIR OUTPUT_VARIABLE zyvel_full_bindir)
set(ZYVEL_PROGRAM_RPATH "")
if(NOT zyvel_full_libdir IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
  file(RELATIVE_PATH zyvel_lib_from_bin ${zyvel_full_bindir} ${zyvel_full_libdir})
  set(ZYVEL_PROGRAM_RPATH "$ORIGIN/${zyvel_lib_from_bin}")
endif()

# zyvel_shared_program(TARGET): the program links libzyvel.so when ZYVEL_SHARED_PROGRAMS is on.
function(zyvel_shared_program target)
  if(ZYVEL_SHARED_PROGRAMS)
    set_target_properties(${target} PROPERTIES ZYVEL_LINKS_SHARED ON
      INSTALL_RPATH "${ZYVEL_PROGRAM_RPATH}")
  endif()
endfunction()
