# SPDX-License-Identifier: MIT
# Fault, limit and access tests against the real programs; the replay of kept fuzz inputs; the
# small load run; the memory checks under valgrind.
foreach(name faults_test faults_limits_test)
  add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE zyvel_test_support GTest::gtest_main zyvel_options)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_dependencies(${name} zyvel-directoryd zyvel-samples zyvel-session olvet)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 180 LABELS faults ENVIRONMENT "ZYVEL_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endforeach()

include(${PROJECT_SOURCE_DIR}/tests/regress/regress.cmake)
include(${PROJECT_SOURCE_DIR}/bench/load/load.cmake)
include(${PROJECT_SOURCE_DIR}/tests/valgrind/valgrind.cmake)
