#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Makefile's configure step, with a stand-in for cmake on the path: one build folder taken
# through a sequence of runs, each expecting the cmake calls it should make, and none when
# nothing changed.
# usage: configure_test.sh CONFIGURE
set -uo pipefail
script=$1

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
# The script reads the presets beside itself: a source tree of its own.
mkdir -p "$work/src/scripts" "$work/stubs"
cp "$script" "$work/src/scripts/configure"
echo '{"version": 6}' >"$work/src/CMakePresets.json"

# cmake --preset P -B DIR ...: a configured folder, whose cache says whether the tests and the
# benchmarks were found (STUB_TESTS_BUILT, STUB_BENCH_BUILT). cmake DIR: a configure again. Each
# call is logged as one line, its words in brackets.
cat >"$work/stubs/cmake" <<'EOF'
#!/bin/sh
printf 'cmake' >>"$STUB_LOG"
printf ' [%s]' "$@" >>"$STUB_LOG"
echo >>"$STUB_LOG"
[ "${STUB_CMAKE_STATUS:-0}" -eq 0 ] || exit "$STUB_CMAKE_STATUS"
dir=
while [ $# -gt 0 ]; do
  [ "$1" = -B ] && dir=$2
  shift
done
[ -n "$dir" ] || exit 0
mkdir -p "$dir"
: >"$dir/build.ninja"
printf 'ZYVEL_TESTS_BUILT:INTERNAL=%s\nZYVEL_BENCH_BUILT:INTERNAL=%s\n' "${STUB_TESTS_BUILT:-ON}" \
  "${STUB_BENCH_BUILT:-ON}" >"$dir/CMakeCache.txt"
EOF
chmod +x "$work/stubs/cmake"

dir=$work/b
failures=0
cases=0
# step NAME WANT_CALLS [ARGS...]: runs configure ARGS from $work.
step() {
  local name=$1 want=$2 got
  shift 2
  cases=$((cases + 1))
  : >"$work/log"
  (cd "$work" && STUB_LOG=$work/log PATH=$work/stubs:$PATH sh "$work/src/scripts/configure" "$@" \
    >/dev/null 2>&1)
  got=$(cat "$work/log")
  if [[ $got != "$want" ]]; then
    echo "FAIL $name"
    echo "  got:  $got"
    echo "  want: $want"
    failures=$((failures + 1))
  fi
}

step First "cmake [--preset] [dev] [-B] [$dir] [-DX=1]" b dev -DX=1
step Unchanged '' b dev -DX=1
step FlagChanged "cmake [--preset] [dev] [-B] [$dir] [--fresh] [-DX=2]" b dev -DX=2
# A flag dropped goes from the cache too: hence the fresh configure.
step FlagDropped "cmake [--preset] [dev] [-B] [$dir] [--fresh]" b dev
step PresetChanged "cmake [--preset] [asan] [-B] [$dir] [--fresh]" b asan
echo '{"version": 6, "configurePresets": []}' >"$work/src/CMakePresets.json"
step PresetsEdited "cmake [--preset] [asan] [-B] [$dir] [--fresh]" b asan
step Unchanged2 '' b asan
# Words are compared as words, not as the line they make.
step OneWordWithASpace "cmake [--preset] [asan] [-B] [$dir] [--fresh] [-DF=-O1 -g]" \
  b asan '-DF=-O1 -g'
step Unchanged3 '' b asan '-DF=-O1 -g'
step TwoWords "cmake [--preset] [asan] [-B] [$dir] [--fresh] [-DF=-O1] [-g]" b asan -DF=-O1 -g
step AbsoluteFolder '' "$dir" asan -DF=-O1 -g

# A configure that failed is tried again next time.
STUB_CMAKE_STATUS=1 step Fails "cmake [--preset] [asan] [-B] [$dir] [--fresh]" b asan
step AfterAFailure "cmake [--preset] [asan] [-B] [$dir] [--fresh]" b asan
rm "$dir/build.ninja"
step NoBuildFiles "cmake [--preset] [asan] [-B] [$dir] [--fresh]" b asan

# --need: a folder configured without the tests or the benchmarks is configured again, with its
# own cache.
step TestsThere '' --need tests b asan
STUB_TESTS_BUILT=OFF STUB_BENCH_BUILT=ON step WithoutTests \
  "cmake [--preset] [dev] [-B] [$dir] [--fresh]" b dev
step TestsNotNeeded '' b dev
step BenchThere '' --need bench b dev
step TestsNeeded "cmake [$dir]" --need bench --need tests b dev
step NeedsWhat '' --need docs b dev

if ((failures)); then
  echo "$failures of $cases steps failed"
  exit 1
fi
echo "ok: $cases steps"
