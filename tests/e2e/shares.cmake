# SPDX-License-Identifier: MIT
# Fair shares: another user attacks a session's directory and host while its own user works.
add_executable(hostile_client ${CMAKE_CURRENT_LIST_DIR}/hostile_client.cpp)
target_link_libraries(hostile_client PRIVATE zyvel_test_support zyvel_options)
set_target_properties(hostile_client PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

add_executable(shares_relay ${CMAKE_CURRENT_LIST_DIR}/shares_relay.cpp)
target_link_libraries(shares_relay PRIVATE zyvel zyvel_options)
set_target_properties(shares_relay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

add_executable(shares_test ${CMAKE_CURRENT_LIST_DIR}/shares_test.cpp)
target_link_libraries(shares_test PRIVATE zyvel_test_support GTest::gtest_main zyvel_options)
set_target_properties(shares_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(shares_test hostile_client shares_relay platform_client olvet zyvel-directoryd zyvel-samples)
gtest_discover_tests(shares_test DISCOVERY_TIMEOUT 30 TEST_PREFIX "shares."
  PROPERTIES TIMEOUT 300 LABELS e2e ENVIRONMENT "ZYVEL_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
