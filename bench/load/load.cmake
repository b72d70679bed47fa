# SPDX-License-Identifier: MIT
# The load run: zyvel-load, built with the tests. Its small form is a correctness check in
# `make test` (no timing in it); bench/load/run.sh runs the full one and prints the figures.
add_executable(zyvel-load ${PROJECT_SOURCE_DIR}/bench/load/load.cpp)
target_link_libraries(zyvel-load PRIVATE zyvel_test_support zyvel_options)
set_target_properties(zyvel-load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(zyvel-load zyvel-directoryd zyvel-samples)
add_test(NAME load.small COMMAND zyvel-load --clients 8 --calls 100 --bin ${CMAKE_BINARY_DIR}/bin
         --timeout 240)
set_tests_properties(load.small PROPERTIES TIMEOUT 300 LABELS load)
