# SPDX-License-Identifier: MIT
# The IPC core as olvet meets it: deadlines, failed directories, terminals, hosts that stop.
add_executable(core_test ${CMAKE_CURRENT_LIST_DIR}/core_test.cpp)
target_link_libraries(core_test PRIVATE zyvel_test_support GTest::gtest_main zyvel_options)
set_target_properties(core_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(core_test olvet zyvel-directoryd zyvel-samples zyvel-session)
gtest_discover_tests(core_test DISCOVERY_TIMEOUT 30 TEST_PREFIX "core."
  PROPERTIES TIMEOUT 180 LABELS e2e ENVIRONMENT "ZYVEL_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
