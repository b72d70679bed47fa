#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The way an outside project meets zyvel: install into a temporary prefix, build examples/hello
# against it with its CMake file and with pkg-config, run each build in a session of the
# installed programs, and call it with the installed olvet.
# usage: example_test.sh CMAKE BUILD_DIR LIBDIR EXAMPLE_DIR CXX GENERATOR [EXTRA_FLAGS]
set -uo pipefail
cmake=$1
build=$2
libdir=$3
example=$4
cxx=$5
generator=$6
extra=${7:-}

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

run() {
  local log=$work/step.log
  if ! "$@" >"$log" 2>&1; then
    cat "$log"
    echo "FAIL: $*"
    exit 1
  fi
}

run "$cmake" --install "$build" --prefix "$prefix"

# A copy, as an outside project would have it, so nothing is built in the source tree.
cp -R "$example" "$work/hello"
rm -rf "$work/hello/build" "$work/hello/hello"

run "$cmake" -S "$work/hello" -B "$work/hello-cmake" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Werror $extra" \
  "-DCMAKE_EXE_LINKER_FLAGS=$extra"
run "$cmake" --build "$work/hello-cmake"
builds=("$work/hello-cmake/hello")

if command -v pkg-config >/dev/null && command -v make >/dev/null; then
  run make -C "$work/hello" CXX="$cxx" PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" \
    CXXFLAGS="-O2 -Wall -Wextra -Werror $extra" LDFLAGS="$extra"
  builds+=("$work/hello/hello")
else
  echo "pkg-config or make is not installed: the pkg-config build is skipped"
fi

# Both builds use the installed shared library, found without any help from the environment.
for hello in "${builds[@]}"; do
  lib=$(ldd "$hello" | sed -n 's/.*libzyvel\.so[.0-9]* => \([^ ]*\).*/\1/p')
  if [[ $lib != "$prefix/$libdir/"libzyvel.so.* ]]; then
    echo "FAIL: $hello does not load the installed libzyvel.so (ldd says [$lib])"
    exit 1
  fi
done

# Inside the session: start each build, wait until it says it serves, call it, stop it.
cat >"$work/in-session.sh" <<'EOF'
set -uo pipefail
failures=0
check() {
  local what=$1 got=$2 want=$3
  if [[ $got != "$want" ]]; then
    echo "FAIL: $what"
    echo "  got:  $got"
    echo "  want: $want"
    failures=$((failures + 1))
  fi
}
n=0
for hello in "$@"; do
  n=$((n + 1))
  name=hello.$n
  mkfifo "$WORK/ready.$n"
  "$hello" "$name" >"$WORK/ready.$n" 2>"$WORK/hello.$n.err" &
  pid=$!
  exec 3<"$WORK/ready.$n"
  line=
  read -r -t 30 -u 3 line
  exec 3<&-
  if [[ $line != "hello: serving $name" ]]; then
    echo "FAIL: $hello did not start (it said [$line]):"
    cat "$WORK/hello.$n.err"
    kill "$pid" 2>/dev/null
    exit 1
  fi
  check "$name: check" "$(olvet check "$name" 2>&1)" "Service $name: found"
  # An earlier build may still be listed for a moment after it stopped: ignore the index.
  listed=$(olvet list 2>&1 | grep -F "$(printf '\t%s: ' "$name")")
  check "$name: list" "${listed#*$'\t'}" "$name: [zyvel.example.IHello]"
  check "$name: call" "$(olvet call "$name" 1 s16 world 2>&1; echo "status $?")" \
    "$(printf '%s\n%s' 'Result: Parcel(s16 "Hello, world!")' 'status 0')"
  check "$name: non-ASCII" "$(olvet call "$name" 1 s16 'Zoë' 2>&1)" \
    'Result: Parcel(s16 "Hello, Zo\u00eb!")'
  check "$name: unknown code" "$(olvet call "$name" 7 2>&1; echo "status $?")" \
    "$(printf '%s\n%s\n%s' 'Result: Parcel()' \
      "olvet: Call to $name failed with status -1 (unknown code)" 'status 10')"
  check "$name: no name" "$(olvet call "$name" 1 i32 5 2>&1; echo "status $?")" \
    "$(printf '%s\n%s\n%s' 'Result: Parcel()' \
      "olvet: Call to $name failed with status -3 (bad parcel)" 'status 10')"
  kill -TERM "$pid"
  wait "$pid"
  check "$name: exit status after SIGTERM" "$?" 0
done
exit $((failures > 0))
EOF

# The installed programs, and only those, are on the path of the session.
PATH=$prefix/bin:$PATH WORK=$work \
  "$prefix/bin/zyvel-session" --bare -- bash "$work/in-session.sh" "${builds[@]}"
status=$?
if ((status)); then
  echo "FAIL: the session ended with status $status"
  exit 1
fi
echo "ok: hello built ${#builds[@]} ways against the installed zyvel, served and called"
