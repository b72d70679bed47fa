# The fuzz targets, their sources and libraries: shared by the libFuzzer build (fuzz/) and the
# replay of kept inputs in the test build.
set(zyvel_fuzz_targets parcel)
set(zyvel_fuzz_parcel_sources ${CMAKE_CURRENT_LIST_DIR}/parcel_fuzzer.cpp)
set(zyvel_fuzz_parcel_libs zyvel)
