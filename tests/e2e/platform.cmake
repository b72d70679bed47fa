# SPDX-License-Identifier: MIT
# The directory, the sample host and zyvel-session, each a real process, with a small client.
add_executable(platform_client ${CMAKE_CURRENT_LIST_DIR}/platform_client.cpp)
target_link_libraries(platform_client PRIVATE zyvel zyvel_options)
set_target_properties(platform_client PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

add_executable(platform_test ${CMAKE_CURRENT_LIST_DIR}/platform_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform_session_test.cpp)
target_link_libraries(platform_test PRIVATE zyvel_test_support GTest::gmock GTest::gtest_main zyvel_options)
set_target_properties(platform_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(platform_test platform_client zyvel-directoryd zyvel-samples zyvel-session)
gtest_discover_tests(platform_test DISCOVERY_TIMEOUT 30 TEST_PREFIX "platform."
  PROPERTIES TIMEOUT 180 LABELS e2e
  ENVIRONMENT "ZYVEL_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
