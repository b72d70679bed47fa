# SPDX-License-Identifier: MIT
# The directory under a hostile local user: what it keeps per user, fair notices, a quiet log,
# hosts that outlive a directory killed while they register, and endpoints nobody can squat.
add_executable(hostile_user ${CMAKE_CURRENT_LIST_DIR}/hostile_user.cpp)
target_link_libraries(hostile_user PRIVATE zyvel zyvel_options)
set_target_properties(hostile_user PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

add_executable(hostile_test ${CMAKE_CURRENT_LIST_DIR}/hostile_test.cpp)
target_link_libraries(hostile_test PRIVATE zyvel_test_support GTest::gtest_main zyvel_options)
set_target_properties(hostile_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(hostile_test hostile_user zyvel-directoryd zyvel-samples zyvelctl olvet
  zyvel_hello)
gtest_discover_tests(hostile_test DISCOVERY_TIMEOUT 30 TEST_PREFIX "hostile."
  PROPERTIES TIMEOUT 300 LABELS e2e ENVIRONMENT "ZYVEL_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
