# SPDX-License-Identifier: MIT
# Hardened programs and library by default: position-independent executables, a stack protector,
# relocations read-only and bound at start, and in optimised builds without sanitizers the C
# library's checked string and memory functions. Included by the top-level CMakeLists.txt only,
# so it reaches this project's own targets and nothing of a project that includes us.
#
# A flag the builder gave (CMAKE_C/CXX_FLAGS, CMAKE_EXE/SHARED_LINKER_FLAGS, which take CFLAGS,
# CXXFLAGS and LDFLAGS on the first configure) wins: ours come after the builder's on the command
# line, so each is left out when the builder already chose that setting, either way.
# ZYVEL_HARDEN=OFF leaves all of it out.
include(CheckCXXSourceCompiles)
include(CheckPIESupported)

option(ZYVEL_HARDEN "Build with stack protector, _FORTIFY_SOURCE, full RELRO and PIE" ON)
# The level of _FORTIFY_SOURCE this file chose, for the tests; empty for none.
set(ZYVEL_FORTIFY_LEVEL "")
if(NOT ZYVEL_HARDEN)
  return()
endif()

# Since 3.14 (CMP0083) this adds -pie to the executables' links as well.
check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

string(TOUPPER "${CMAKE_BUILD_TYPE}" zyvel_harden_type)
set(zyvel_user_compile_flags "${CMAKE_C_FLAGS} ${CMAKE_C_FLAGS_${zyvel_harden_type}}")
string(APPEND zyvel_user_compile_flags
  " ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${zyvel_harden_type}}")
set(zyvel_user_link_flags "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_SHARED_LINKER_FLAGS}")

# Any -f[no-]stack-protector* of the builder's is their choice of protector.
if(NOT zyvel_user_compile_flags MATCHES "-f(no-)?stack-protector")
  add_compile_options(-fstack-protector-strong)
endif()

# -z relro and -z now, each unless the builder said relro/norelro or now/lazy.
set(zyvel_harden_link "")
if(NOT zyvel_user_link_flags MATCHES "(^|[ ,])(no)?relro([ ,]|$)")
  list(APPEND zyvel_harden_link relro)
endif()
if(NOT zyvel_user_link_flags MATCHES "(^|[ ,])(lazy|now)([ ,]|$)")
  list(APPEND zyvel_harden_link now)
endif()
foreach(keyword IN LISTS zyvel_harden_link)
  add_link_options(LINKER:-z,${keyword})
endforeach()

# The checked functions need the optimiser to know object sizes, and the sanitizers check the
# same accesses themselves and clash with the checked variants. Level 3 needs the compiler's
# dynamic object sizes (GCC 12, clang 9); older ones get level 2.
# The last -O of the C++ flags decides; none (a Debug build) is -O0.
string(REGEX MATCHALL "(^| )-O[^ ]*"
  zyvel_harden_levels "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${zyvel_harden_type}}")
list(POP_BACK zyvel_harden_levels zyvel_harden_level)
string(STRIP "${zyvel_harden_level}" zyvel_harden_level)
if(NOT zyvel_user_compile_flags MATCHES "_FORTIFY_SOURCE" AND NOT ZYVEL_SANITIZER_FLAGS
   AND zyvel_harden_level AND NOT zyvel_harden_level STREQUAL "-O0")
  check_cxx_source_compiles("int main(int argc, char**) {
      char b[8];
      return static_cast<int>(__builtin_dynamic_object_size(b + argc, 0));
    }" ZYVEL_HAVE_DYNAMIC_OBJECT_SIZE)
  if(ZYVEL_HAVE_DYNAMIC_OBJECT_SIZE)
    set(ZYVEL_FORTIFY_LEVEL 3)
  else()
    set(ZYVEL_FORTIFY_LEVEL 2)
  endif()
  # A compiler that defines it already (some distributions' do) would warn of a redefinition.
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=${ZYVEL_FORTIFY_LEVEL})
endif()
