# SPDX-License-Identifier: MIT
# One-way and asynchronous calls, death notices and the event loop across real processes: forked
# hosts (one of them answering by hand, in reverse), and the async example under a directory.
add_executable(async_test ${CMAKE_CURRENT_LIST_DIR}/async_test.cpp)
# The raw host speaks frames with the library's own codec, and handles are made by path.
target_include_directories(async_test PRIVATE ${PROJECT_SOURCE_DIR}/platform)
target_link_libraries(async_test PRIVATE zyvel_test_support GTest::gtest_main zyvel_options)
set_target_properties(async_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
gtest_discover_tests(async_test DISCOVERY_TIMEOUT 30 TEST_PREFIX "async."
  PROPERTIES TIMEOUT 120 LABELS e2e)

# The async example, built here against the build's platform, and zyvelctl's call --oneway and
# wait --gone, each case in a private session.
add_executable(zyvel_async_example ${PROJECT_SOURCE_DIR}/examples/async/async.cpp)
target_link_libraries(zyvel_async_example PRIVATE zyvel zyvel_options)
set_target_properties(zyvel_async_example PROPERTIES OUTPUT_NAME async
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_executable(async_session_test ${CMAKE_CURRENT_LIST_DIR}/async_session_test.cpp)
target_link_libraries(async_session_test PRIVATE zyvel_test_support GTest::gtest_main
  zyvel_options)
set_target_properties(async_session_test PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(async_session_test zyvelctl zyvel-directoryd zyvel-samples zyvel-session
  zyvel_hello zyvel_async_example)
gtest_discover_tests(async_session_test DISCOVERY_TIMEOUT 30 TEST_PREFIX "async."
  PROPERTIES TIMEOUT 180 LABELS e2e ENVIRONMENT "ZYVEL_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
