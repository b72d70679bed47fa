# SPDX-License-Identifier: MIT
# Every kept fuzz input, and every seed, replayed through its target's entry function: the same
# source as the fuzz build, with a plain driver in place of the fuzzing engine.
include(${PROJECT_SOURCE_DIR}/fuzz/targets.cmake)
foreach(t ${zyvel_fuzz_targets})
  add_executable(replay_${t} ${zyvel_fuzz_${t}_sources} ${PROJECT_SOURCE_DIR}/fuzz/ReplayMain.cpp)
  target_link_libraries(replay_${t} PRIVATE ${zyvel_fuzz_${t}_libs} zyvel_options)
  target_include_directories(replay_${t} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz ${PROJECT_SOURCE_DIR}/platform)
  set_target_properties(replay_${t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME fuzz_regress.${t}
           COMMAND replay_${t} ${PROJECT_SOURCE_DIR}/fuzz/regress/${t} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${t})
  # The fuzz runs hold each input to 100 ms of CPU; a replay in a debug or sanitizer build gets
  # more room, still far below what a small input buying large work would cost.
  set_tests_properties(fuzz_regress.${t} PROPERTIES TIMEOUT 300 LABELS fuzz
                       ENVIRONMENT "ZYVEL_FUZZ_CPU_MS=1000")
endforeach()
