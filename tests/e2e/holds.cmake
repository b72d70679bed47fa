# SPDX-License-Identifier: MIT
# No serving thread waits on a third process; a killed client's queued calls are dropped.
add_executable(holds_helper ${CMAKE_CURRENT_LIST_DIR}/holds_helper.cpp)
target_link_libraries(holds_helper PRIVATE zyvel_test_support zyvel_options)
set_target_properties(holds_helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

add_executable(holds_test ${CMAKE_CURRENT_LIST_DIR}/holds_test.cpp)
target_link_libraries(holds_test PRIVATE zyvel_test_support GTest::gtest_main zyvel_options)
set_target_properties(holds_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(holds_test holds_helper olvet zyvel-directoryd zyvel-samples)
gtest_discover_tests(holds_test DISCOVERY_TIMEOUT 30 TEST_PREFIX "holds."
  PROPERTIES TIMEOUT 300 LABELS e2e ENVIRONMENT "ZYVEL_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
