# SPDX-License-Identifier: MIT
# Value kinds and passing files across real processes: this test's own client (the library, or
# bytes by hand) against the real directory and zyvel-samples --kinds, and zyvelctl's check.
add_executable(kinds_test ${CMAKE_CURRENT_LIST_DIR}/kinds_test.cpp)
target_link_libraries(kinds_test PRIVATE zyvel_test_support GTest::gtest_main zyvel_options)
set_target_properties(kinds_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(kinds_test zyvelctl zyvel-directoryd zyvel-samples)
gtest_discover_tests(kinds_test DISCOVERY_TIMEOUT 30 TEST_PREFIX "kinds."
  PROPERTIES TIMEOUT 180 LABELS e2e ENVIRONMENT "ZYVEL_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
