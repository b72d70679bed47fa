#!/bin/sh
# SPDX-License-Identifier: MIT
# Source coverage reached by each target's corpus (the seeds and what `make fuzz` found):
# replays every input through a build instrumented for coverage, then reports per file.
#   FUZZ_BUILD (default build-fuzz: where the corpora grew)  COV_BUILD (default build-fuzz-cov)
set -eu
cd "$(dirname "$0")/.."
fuzz=${FUZZ_BUILD:-build-fuzz}
cov=${COV_BUILD:-build-fuzz-cov}
targets=${FUZZ_TARGETS:-$(sed -n 's/^set(zyvel_fuzz_targets \(.*\))$/\1/p' fuzz/targets.cmake)}
profdata=$(command -v llvm-profdata || command -v llvm-profdata-14)
llvmcov=$(command -v llvm-cov || command -v llvm-cov-14)

test -f "$cov/build.ninja" ||
  cmake -S fuzz -B "$cov" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DZYVEL_FUZZ_COVERAGE=ON >/dev/null
cmake --build "$cov" -j "$(nproc)" >/dev/null

# The code each target is there to reach.
files_parcel="platform/ipc/wire/Parcel.cpp"
files_frames="platform/ipc/wire/Frame.cpp platform/ipc/server/Server.cpp daemons/directory/Directory.cpp"
files_olvet="tool/Driver.cpp tool/Check.cpp tool/List.cpp tool/Call.cpp programs/common/ArgumentWords.cpp tool/Descriptor.cpp"
files_replies="platform/ipc/transport/Connection.cpp platform/ipc/directory/DirectoryClient.cpp platform/ipc/wire/Frame.cpp"

for t in $targets; do
  rm -f "$cov/$t".profraw
  LLVM_PROFILE_FILE="$cov/$t.profraw" ZYVEL_FUZZ_CPU_MS=10000 \
    "$cov/bin/fuzz_$t" "fuzz/corpus/$t" "fuzz/regress/$t" "$fuzz/corpus/$t" 2>/dev/null | tail -n 1
  "$profdata" merge -sparse -o "$cov/$t.profdata" "$cov/$t.profraw"
  eval files=\$files_$t
  echo "coverage of $t ($(ls "fuzz/corpus/$t" "$fuzz/corpus/$t" 2>/dev/null | wc -l) inputs):"
  # shellcheck disable=SC2086
  "$llvmcov" report "$cov/bin/fuzz_$t" -instr-profile="$cov/$t.profdata" $files |
    awk -v root="$PWD/" 'NR > 2 && NF == 13 && $1 !~ /^-/ {
      sub(root, "", $1)
      printf "  %-42s lines %7s (%d of %d)  branches %7s\n", $1, $10, $8 - $9, $8, $13 }'
done
