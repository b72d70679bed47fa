# SPDX-License-Identifier: MIT
# The directory as the machine's service: restarts under running hosts, socket modes, the
# registration policy with a second user, readiness and socket activation, endpoints another user
# takes first, and two directories at once on a stale socket.
add_executable(service_helper ${CMAKE_CURRENT_LIST_DIR}/service_helper.cpp)
target_link_libraries(service_helper PRIVATE zyvel_test_support zyvel_options)
set_target_properties(service_helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

add_executable(service_test ${CMAKE_CURRENT_LIST_DIR}/service_test.cpp)
target_link_libraries(service_test PRIVATE zyvel_test_support GTest::gmock GTest::gtest_main
  zyvel_options)
set_target_properties(service_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(service_test service_helper platform_client olvet zyvel-directoryd zyvel-samples
  zyvel-session)
gtest_discover_tests(service_test DISCOVERY_TIMEOUT 30 TEST_PREFIX "service."
  PROPERTIES TIMEOUT 180 LABELS e2e ENVIRONMENT "ZYVEL_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
