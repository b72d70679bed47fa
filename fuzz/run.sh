#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the fuzz targets with clang and runs each for FUZZ_SECONDS (default 60).
#   FUZZ_BUILD (default build-fuzz)  FUZZ_TARGETS (default: all)  FUZZ_FLAGS (more libFuzzer flags)
# New inputs collect in $FUZZ_BUILD/corpus/<target>, failures in $FUZZ_BUILD/artifacts/<target>.
# A failing input belongs in fuzz/regress/<target>/ once fixed, so that `make test` replays it.
set -eu
cd "$(dirname "$0")/.."
build=${FUZZ_BUILD:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-$(sed -n 's/^set(zyvel_fuzz_targets \(.*\))$/\1/p' fuzz/targets.cmake)}

command -v clang++ >/dev/null || { echo "fuzz: clang++ is needed (Debian: clang libclang-rt-dev)" >&2; exit 2; }
test -f "$build/build.ninja" ||
  cmake -S fuzz -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build "$build" -j "$(nproc)"

failed=""
for t in $targets; do
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
  extra=""
  # The tool writes to fds 1 and 2; let the engine silence them and keep its own reports.
  [ "$t" = olvet ] && extra="-close_fd_mask=3"
  [ -f "fuzz/$t.dict" ] && extra="$extra -dict=fuzz/$t.dict"
  echo "fuzz: $t for ${seconds}s"
  # Any input over one second of wall time is a hang; the targets also abort above 100 ms of
  # CPU per input themselves.
  if "$build/bin/fuzz_$t" -max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$t/" $extra ${FUZZ_FLAGS:-} \
      "$build/corpus/$t" "fuzz/corpus/$t" >"$build/$t.log" 2>&1; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$t.log")
    cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$build/$t.log" | tail -n 1)
    echo "fuzz: $t ok: $execs executions, $cov, corpus $(ls "$build/corpus/$t" | wc -l) inputs"
  else
    echo "fuzz: $t FAILED, see $build/$t.log and $build/artifacts/$t/" >&2
    grep -E 'ERROR|SUMMARY|Test unit written' "$build/$t.log" | head -n 5 >&2 || true
    failed="$failed $t"
  fi
done
[ -z "$failed" ] || { echo "fuzz: failures in:$failed" >&2; exit 1; }
