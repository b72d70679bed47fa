#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A distribution's build: absolute library and include directories, installed into a staging
# folder (DESTDIR) and used from there, with pkg-config and with find_package(zyvel) from a small
# outside project. This scratch build links olvet the other way from the build under test, so that
# both settings of ZYVEL_STATIC_TOOL are built and checked, and the other programs against the
# shared library, as a distribution would (ZYVEL_SHARED_PROGRAMS), run from the stage by their
# RUNPATH alone.
# usage: staged_test.sh CMAKE SOURCE_DIR CXX GENERATOR ON|OFF
set -uo pipefail
cmake=$1
source_dir=$2
cxx=$3
generator=$4
static_tool=$5
# shellcheck source=elf.sh
source "$(dirname "$0")/elf.sh"

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
run() {
  local log=$work/step.log
  if ! "$@" >"$log" 2>&1; then
    tail -40 "$log"
    echo "FAIL: $*"
    exit 1
  fi
}

# Where a distribution would put things. Nothing is written there, only under the stage.
prefix=/opt/zyvel-staged
triplet=$("$cxx" -dumpmachine)
libdir=$prefix/lib/$triplet
includedir=$prefix/include/$triplet
stage=$work/stage
build=$work/build

# Only what is installed is built, without optimisation: the quickest build that installs.
run "$cmake" -S "$source_dir" -B "$build" -G "$generator" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER="$cxx" -DZYVEL_TESTS=OFF -DZYVEL_BENCH=OFF -DZYVEL_SANITIZE= \
  -DZYVEL_STATIC_TOOL="$static_tool" -DZYVEL_SHARED_PROGRAMS=ON -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_INSTALL_LIBDIR="$libdir" -DCMAKE_INSTALL_INCLUDEDIR="$includedir"
run "$cmake" --build "$build"
run env DESTDIR="$stage" "$cmake" --install "$build"

outside=$(cd "$stage" && find . \( -type f -o -type l \) ! -path "./${prefix#/}/*")
[[ -z $outside ]] || fail "installed outside $prefix: $outside"
for file in "$libdir/libzyvel.so" "$libdir/libzyvel.a" "$libdir/pkgconfig/zyvel.pc" \
  "$libdir/cmake/zyvel/zyvelConfig.cmake" "$includedir/zyvel/ipc.h" \
  "$includedir/zyvel/version.h"; do
  [[ -e $stage$file ]] || fail "$file is not installed"
done

if [[ $static_tool == ON ]]; then want_link=static; else want_link=dynamic; fi
got_link=$(link_kind "$stage$prefix/bin/olvet")
[[ $got_link == "$want_link" ]] || fail "ZYVEL_STATIC_TOOL=$static_tool gave a $got_link olvet"
# The shared programs find the library the way from their folder leads, wherever it lies.
for program in zyvel-directoryd zyvelctl zyvel-session; do
  dynamic=$(readelf -d "$stage$prefix/bin/$program" 2>/dev/null)
  grep -q '(NEEDED).*\[libzyvel\.so\.0\]' <<<"$dynamic" ||
    fail "$program does not need libzyvel.so.0"
  runpath=$(sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p' <<<"$dynamic")
  # shellcheck disable=SC2016
  [[ $runpath == '$ORIGIN/../lib/'"$triplet" ]] || fail "$program has the RUNPATH [$runpath]"
done
# That olvet and zyvelctl work: against a session of the staged programs, with nothing registered,
# no LD_LIBRARY_PATH set.
listed=$(env -u LD_LIBRARY_PATH "$stage$prefix/bin/zyvel-session" --bare -- \
  "$stage$prefix/bin/olvet" list 2>&1)
[[ $listed == "Found 0 services:" ]] || fail "the $got_link olvet lists [$listed]"
names=$(env -u LD_LIBRARY_PATH "$stage$prefix/bin/zyvel-session" --bare -- \
  "$stage$prefix/bin/zyvelctl" status --names 2>&1)
[[ -z $names ]] || fail "the staged zyvelctl status --names says [$names]"

# A program that needs the library's code, its headers and the generated one.
cat >"$work/probe.cpp" <<'EOF'
#include <zyvel/ipc.h>
#include <zyvel/version.h>

int main() {
  zyvel::textOut << ZYVEL_VERSION_STRING << " " << zyvel::statusName(zyvel::OK) << zyvel::endl;
  return 0;
}
EOF

if command -v pkg-config >/dev/null; then
  # Only the staged file is seen, as if the package were installed.
  export PKG_CONFIG_LIBDIR=$stage$libdir/pkgconfig PKG_CONFIG_PATH=
  flags=$(pkg-config --cflags --libs zyvel)
  flags=${flags% }
  [[ $flags == "-I$includedir -L$libdir -lzyvel" ]] ||
    fail "pkg-config --cflags --libs gives [$flags]"
  [[ $(pkg-config --variable=libdir zyvel) == "$libdir" ]] || fail "the pc file's libdir is wrong"
  [[ $(pkg-config --variable=includedir zyvel) == "$includedir" ]] ||
    fail "the pc file's includedir is wrong"
  # Seen from the stage, as a packager's tools see it, the flags lead to the staged files.
  flags=$(PKG_CONFIG_SYSROOT_DIR=$stage pkg-config --cflags --libs zyvel)
  # shellcheck disable=SC2086
  if "$cxx" -std=c++20 -o "$work/probe-pc" "$work/probe.cpp" $flags 2>"$work/probe-pc.log"; then
    out=$(LD_LIBRARY_PATH=$stage$libdir "$work/probe-pc")
    [[ $out == *" OK" ]] || fail "the pkg-config build printed [$out]"
  else
    cat "$work/probe-pc.log"
    fail "a program does not build with [$flags]"
  fi
else
  echo "pkg-config is not installed: its checks are skipped"
fi

# The CMake package finds the staged files relative to itself.
mkdir -p "$work/outside"
cp "$work/probe.cpp" "$work/outside/probe.cpp"
cat >"$work/outside/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(outside LANGUAGES CXX)
find_package(zyvel REQUIRED)
get_target_property(location zyvel::zyvel LOCATION)
get_target_property(includes zyvel::zyvel INTERFACE_INCLUDE_DIRECTORIES)
message(STATUS "zyvel::zyvel ${location} ${includes}")
add_executable(probe probe.cpp)
target_link_libraries(probe PRIVATE zyvel::zyvel)
EOF
if "$cmake" -S "$work/outside" -B "$work/outside/build" -G "$generator" \
  -DCMAKE_PREFIX_PATH="$stage$prefix" -DCMAKE_CXX_COMPILER="$cxx" >"$work/outside.log" 2>&1 &&
  "$cmake" --build "$work/outside/build" >>"$work/outside.log" 2>&1; then
  found=$(grep 'zyvel::zyvel ' "$work/outside.log")
  [[ $found =~ zyvel::zyvel\ $stage$libdir/libzyvel\.so\.[0-9.]+\ $stage$includedir$ ]] ||
    fail "find_package(zyvel) does not lead into the stage: $found"
  out=$("$work/outside/build/probe")
  [[ $out == *" OK" ]] || fail "the CMake build printed [$out]"
else
  tail -20 "$work/outside.log"
  fail "find_package(zyvel) from the stage"
fi

# A library directory outside the prefix is kept as it is, in the pc file and where it goes; so
# are the units' (system and user) and snippets' folders a distribution gives outside it, as for
# a /usr prefix whose systemd looks in /lib.
elsewhere=$prefix-libs
units=$prefix-root/lib/systemd/system
user_units=$prefix-root/lib/systemd/user
tmpfiles=$prefix-root/lib/tmpfiles.d
run "$cmake" "$build" -DCMAKE_INSTALL_LIBDIR="$elsewhere" -DZYVEL_SYSTEMD_UNIT_DIR="$units" \
  -DZYVEL_SYSTEMD_USER_UNIT_DIR="$user_units" -DZYVEL_TMPFILES_DIR="$tmpfiles"
run env DESTDIR="$work/stage2" "$cmake" --install "$build"
for file in "$units/zyvel-directoryd.socket" "$units/zyvel-directoryd.service" \
  "$user_units/zyvel-directoryd.socket" "$user_units/zyvel-directoryd.service" \
  "$tmpfiles/zyvel.conf"; do
  [[ -f $work/stage2$file ]] || fail "$file is not installed where it was sent"
done
for dir in "$units" "$user_units"; do
  service=$work/stage2$dir/zyvel-directoryd.service
  grep -qE "^ExecStart=\"$prefix/bin/zyvel-directoryd\"( |\$)" "$service" 2>/dev/null ||
    fail "the service sent to $dir does not run $prefix/bin/zyvel-directoryd"
done
pc_dir=$work/stage2$elsewhere/pkgconfig
if [[ ! -f $pc_dir/zyvel.pc ]]; then
  fail "with libdir $elsewhere the pc file is not at $elsewhere/pkgconfig"
elif command -v pkg-config >/dev/null; then
  [[ $(PKG_CONFIG_LIBDIR=$pc_dir pkg-config --variable=libdir zyvel) == "$elsewhere" ]] ||
    fail "with libdir $elsewhere the pc file says $(grep '^libdir=' "$pc_dir/zyvel.pc")"
  [[ $(PKG_CONFIG_LIBDIR=$pc_dir pkg-config --variable=includedir zyvel) == "$includedir" ]] ||
    fail "with libdir $elsewhere the pc file's includedir moved"
fi
[[ -e $work/stage2$elsewhere/libzyvel.so ]] ||
  fail "with libdir $elsewhere the library is not there"

if ((failures)); then
  echo "$failures checks failed"
  exit 1
fi
echo "ok: staged install with absolute directories, olvet linked $got_link"
