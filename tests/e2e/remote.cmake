# SPDX-License-Identifier: MIT
# zyvelctl -H: every verb through a stand-in ssh that runs zyvel-stdio-bridge here, and once
# through a real sshd on 127.0.0.1 when one can be started.
add_executable(remote_test ${CMAKE_CURRENT_LIST_DIR}/remote_test.cpp)
target_link_libraries(remote_test PRIVATE zyvel_test_support GTest::gtest_main zyvel_options)
set_target_properties(remote_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(remote_test zyvelctl olvet zyvel-directoryd zyvel-samples zyvel-stdio-bridge
  zyvel_hello)
gtest_discover_tests(remote_test DISCOVERY_TIMEOUT 30 TEST_PREFIX "remote."
  PROPERTIES TIMEOUT 180 LABELS e2e ENVIRONMENT "ZYVEL_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
add_test(NAME remote.RealSshd
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/remote_sshd_test.sh ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(remote.RealSshd PROPERTIES TIMEOUT 180 LABELS e2e SKIP_RETURN_CODE 77)
