# SPDX-License-Identifier: MIT
# The build's options, each a cache entry: -DZYVEL_...=VALUE. What they leave for the rest of the
# build: ZYVEL_SANITIZER_FLAGS, ZYVEL_TOOL_STATIC, ZYVEL_BUILD_TESTS and ZYVEL_BUILD_BENCH.

set(ZYVEL_SANITIZE "" CACHE STRING
  "Sanitizers, as -fsanitize= takes them: address,undefined or thread; empty for none")
set_property(CACHE ZYVEL_SANITIZE PROPERTY STRINGS "" address,undefined thread)
option(ZYVEL_WERROR "Make compiler warnings errors (the Makefile's builds do)" OFF)
option(ZYVEL_STATIC_TOOL "Link olvet as a static position-independent program" ON)
option(ZYVEL_SHARED_PROGRAMS
  "Link the directory daemon, zyvelctl and zyvel-session against libzyvel.so, not into them" ON)
set(ZYVEL_TESTS AUTO CACHE STRING
  "The tests: ON, OFF, or AUTO (top-level project, GoogleTest and GoogleMock installed)")
set_property(CACHE ZYVEL_TESTS PROPERTY STRINGS AUTO ON OFF)
set(ZYVEL_BENCH AUTO CACHE STRING
  "The benchmarks: ON, OFF, or AUTO (top-level project, Google Benchmark installed)")
set_property(CACHE ZYVEL_BENCH PROPERTY STRINGS AUTO ON OFF)

# The sanitizers. An OFF here is what a build folder from the days of a switch still holds.
set(ZYVEL_SANITIZER_FLAGS "")
string(TOUPPER "${ZYVEL_SANITIZE}" zyvel_sanitize_upper)
if(zyvel_sanitize_upper MATCHES "^(ON|YES|TRUE|1)$")
  message(FATAL_ERROR "ZYVEL_SANITIZE names the sanitizers: address,undefined or thread")
elseif(NOT zyvel_sanitize_upper MATCHES "^(OFF|NO|FALSE|0)?$")
  string(REPLACE "," ";" zyvel_sanitizers "${ZYVEL_SANITIZE}")
  foreach(s IN LISTS zyvel_sanitizers)
    if(NOT s MATCHES "^(address|undefined|thread)$")
      message(FATAL_ERROR "ZYVEL_SANITIZE: no sanitizer '${s}' here (address, undefined, thread)")
    endif()
  endforeach()
  if("address" IN_LIST zyvel_sanitizers AND "thread" IN_LIST zyvel_sanitizers)
    message(FATAL_ERROR "ZYVEL_SANITIZE: address and thread do not go together")
  endif()
  set(ZYVEL_SANITIZER_FLAGS -fsanitize=${ZYVEL_SANITIZE})
  add_compile_options(${ZYVEL_SANITIZER_FLAGS} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(${ZYVEL_SANITIZER_FLAGS})
endif()
# Sanitizers given in the compiler flags instead count as much: the tool's link and a program
# built against this build's library depend on them.
string(TOUPPER "${CMAKE_BUILD_TYPE}" zyvel_build_type)
string(REGEX MATCHALL "-fsanitize=[^ ]+" zyvel_flag_sanitizers
  "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${zyvel_build_type}}")
list(APPEND ZYVEL_SANITIZER_FLAGS ${zyvel_flag_sanitizers})

# The sanitizers' run-times need the dynamic C library, so a sanitized olvet is dynamic.
set(ZYVEL_TOOL_STATIC ${ZYVEL_STATIC_TOOL})
if(ZYVEL_STATIC_TOOL AND ZYVEL_SANITIZER_FLAGS)
  message(STATUS "olvet is linked dynamically: the sanitizers need the dynamic C library")
  set(ZYVEL_TOOL_STATIC OFF)
endif()

# AUTO looks again at every configure, so installing the packages later brings the tests in.
set(ZYVEL_BUILD_TESTS OFF)
if(ZYVEL_TESTS STREQUAL "AUTO")
  if(PROJECT_IS_TOP_LEVEL)
    find_package(GTest QUIET)
    if(TARGET GTest::gmock AND TARGET GTest::gtest_main)
      set(ZYVEL_BUILD_TESTS ON)
    else()
      message(STATUS "No GoogleTest and GoogleMock (Debian: libgtest-dev libgmock-dev): no tests")
    endif()
  endif()
elseif(ZYVEL_TESTS)
  find_package(GTest REQUIRED)
  if(NOT TARGET GTest::gmock)
    message(FATAL_ERROR "ZYVEL_TESTS: the tests need GoogleMock too (Debian: libgmock-dev)")
  endif()
  set(ZYVEL_BUILD_TESTS ON)
endif()
# For the Makefile (scripts/configure): a build folder configured before the packages were there
# is configured again when they are needed.
set(ZYVEL_TESTS_BUILT ${ZYVEL_BUILD_TESTS} CACHE INTERNAL "The last configure took the tests")

set(ZYVEL_BUILD_BENCH OFF)
if(ZYVEL_BENCH STREQUAL "AUTO")
  if(PROJECT_IS_TOP_LEVEL)
    find_package(benchmark QUIET)
    if(TARGET benchmark::benchmark)
      set(ZYVEL_BUILD_BENCH ON)
    else()
      message(STATUS "No Google Benchmark (Debian: libbenchmark-dev): no benchmarks")
    endif()
  endif()
elseif(ZYVEL_BENCH)
  find_package(benchmark REQUIRED)
  set(ZYVEL_BUILD_BENCH ON)
endif()
set(ZYVEL_BENCH_BUILT ${ZYVEL_BUILD_BENCH} CACHE INTERNAL "The last configure took the benchmarks")
