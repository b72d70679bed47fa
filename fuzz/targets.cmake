# SPDX-License-Identifier: MIT
# The fuzz targets, their sources and libraries: shared by the libFuzzer build (fuzz/) and the
# replay of kept inputs in the test build.
set(zyvel_fuzz_targets parcel frames olvet replies reports)
set(zyvel_fuzz_parcel_sources ${CMAKE_CURRENT_LIST_DIR}/parcel_fuzzer.cpp)
set(zyvel_fuzz_parcel_libs zyvel)
set(zyvel_fuzz_frames_sources ${CMAKE_CURRENT_LIST_DIR}/frames_fuzzer.cpp)
set(zyvel_fuzz_frames_libs zyvel_directory)
set(zyvel_fuzz_olvet_sources ${CMAKE_CURRENT_LIST_DIR}/olvet_fuzzer.cpp)
set(zyvel_fuzz_olvet_libs olvet_commands zyvel_samples zyvel_test_fakes)
set(zyvel_fuzz_replies_sources ${CMAKE_CURRENT_LIST_DIR}/replies_fuzzer.cpp)
set(zyvel_fuzz_replies_libs zyvel zyvel_test_support)
set(zyvel_fuzz_reports_sources ${CMAKE_CURRENT_LIST_DIR}/reports_fuzzer.cpp)
set(zyvel_fuzz_reports_libs zyvelctl_verbs zyvel_test_support)
