# SPDX-License-Identifier: MIT
# olvet under valgrind (label "valgrind"), in builds without the sanitizers, when valgrind is
# installed: ctest -L valgrind.
find_program(ZYVEL_VALGRIND valgrind)
if(ZYVEL_VALGRIND AND NOT ZYVEL_SANITIZER_FLAGS)
  # A static olvet has a dynamic twin for valgrind; a dynamic one is checked as it is.
  set(zyvel_valgrind_olvet olvet)
  if(TARGET olvet-dynamic)
    set(zyvel_valgrind_olvet olvet-dynamic)
  endif()
  add_test(NAME valgrind.olvet
           COMMAND sh ${PROJECT_SOURCE_DIR}/tests/valgrind/valgrind.sh ${CMAKE_BINARY_DIR}/bin
                   $<TARGET_FILE:${zyvel_valgrind_olvet}>)
  set_tests_properties(valgrind.olvet PROPERTIES TIMEOUT 600 LABELS valgrind)
endif()
