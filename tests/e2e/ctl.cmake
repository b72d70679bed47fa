# SPDX-License-Identifier: MIT
# zyvelctl against the real programs, each case in a private session; zyvel-session's
# --service and --wait with the hello example, built here against the build's platform.
add_executable(zyvel_hello ${PROJECT_SOURCE_DIR}/examples/hello/hello.cpp)
target_link_libraries(zyvel_hello PRIVATE zyvel zyvel_options)
set_target_properties(zyvel_hello PROPERTIES OUTPUT_NAME hello
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

add_executable(ctl_test ${CMAKE_CURRENT_LIST_DIR}/ctl_test.cpp)
target_link_libraries(ctl_test PRIVATE zyvel_test_support GTest::gtest_main zyvel_options)
set_target_properties(ctl_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(ctl_test zyvelctl olvet zyvel-directoryd zyvel-samples zyvel-session zyvel_hello)
gtest_discover_tests(ctl_test DISCOVERY_TIMEOUT 30 TEST_PREFIX "zyvelctl."
  PROPERTIES TIMEOUT 180 LABELS e2e ENVIRONMENT "ZYVEL_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
