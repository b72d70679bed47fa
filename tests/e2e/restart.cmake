# SPDX-License-Identifier: MIT
# A directory restarted under its hosts: the names kept for their owners through the grace, under
# another user asking for them, lookups across restarts, and state files it must not trust.
add_executable(restart_helper ${CMAKE_CURRENT_LIST_DIR}/restart_helper.cpp)
target_link_libraries(restart_helper PRIVATE zyvel zyvel_options)
set_target_properties(restart_helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

add_executable(restart_test ${CMAKE_CURRENT_LIST_DIR}/restart_test.cpp)
target_link_libraries(restart_test PRIVATE zyvel_test_support GTest::gmock GTest::gtest_main
  zyvel_options)
set_target_properties(restart_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(restart_test restart_helper service_helper olvet zyvel-directoryd zyvel-samples)
gtest_discover_tests(restart_test DISCOVERY_TIMEOUT 30 TEST_PREFIX "restart."
  PROPERTIES TIMEOUT 300 LABELS e2e ENVIRONMENT "ZYVEL_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
