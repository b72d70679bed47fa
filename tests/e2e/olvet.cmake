# SPDX-License-Identifier: MIT
# olvet against the real directory and sample services, each case in a private session.
add_executable(olvet_test ${CMAKE_CURRENT_LIST_DIR}/olvet_test.cpp)
target_link_libraries(olvet_test PRIVATE zyvel_test_support GTest::gtest_main zyvel_options)
set_target_properties(olvet_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(olvet_test olvet zyvel-directoryd zyvel-samples zyvel-session)
gtest_discover_tests(olvet_test DISCOVERY_TIMEOUT 30 TEST_PREFIX "olvet."
  PROPERTIES TIMEOUT 180 LABELS e2e ENVIRONMENT "ZYVEL_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
