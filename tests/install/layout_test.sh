#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs into a temporary prefix and checks what lands there: exactly the expected files, the
# library's version, soname and exported symbols, olvet linked as the build chose, headers that
# stand on their own, a pkg-config file and a CMake package that point into the prefix and carry
# the version and the licence.
# usage: layout_test.sh CMAKE BUILD_DIR LIBDIR VERSION CXX static|dynamic ABI_SINCE shared|static
set -uo pipefail
cmake=$1
build=$2
libdir=$3
version=$4
cxx=$5
tool_link=$6
abi_since=$7
# shared: the directory daemon, zyvelctl and zyvel-session link libzyvel.so (ZYVEL_SHARED_PROGRAMS)
programs_link=$8
# shellcheck source=elf.sh
source "$(dirname "$0")/elf.sh"

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

if ! "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "FAIL: cmake --install"
  exit 1
fi

IFS=. read -r major _ <<<"$version"
# One soname for a major version, 0 as well (docs/ABI.md).
soversion=$major

expected=(
  bin/olvet bin/zyvel-directoryd bin/zyvel-session bin/zyvel-stdio-bridge bin/zyvelctl
  libexec/zyvel/zyvel-samples
  include/zyvel/export.h include/zyvel/ipc.h include/zyvel/text.h include/zyvel/version.h
  include/zyvel/protocol/directory.h include/zyvel/protocol/endpoints.h
  include/zyvel/protocol/monitor.h
  "$libdir/libzyvel.a" "$libdir/libzyvel.so" "$libdir/libzyvel.so.$soversion"
  "$libdir/libzyvel.so.$version"
  "$libdir/pkgconfig/zyvel.pc"
  "$libdir/cmake/zyvel/zyvelConfig.cmake" "$libdir/cmake/zyvel/zyvelConfigVersion.cmake"
  "$libdir/cmake/zyvel/zyvelConfigVersionMajor.cmake"
  "$libdir/cmake/zyvel/zyvelTargets.cmake"
  lib/systemd/system/zyvel-directoryd.service lib/systemd/system/zyvel-directoryd.socket
  lib/systemd/user/zyvel-directoryd.service lib/systemd/user/zyvel-directoryd.socket
  lib/tmpfiles.d/zyvel.conf
  share/bash-completion/completions/olvet share/bash-completion/completions/zyvelctl
  share/bash-completion/completions/zyvel-session
  share/zsh/vendor-completions/_olvet share/zsh/vendor-completions/_zyvel-session
  share/zsh/vendor-completions/_zyvelctl
  share/doc/zyvel/LICENSE
  share/man/man1/olvet.1 share/man/man1/zyvel-samples.1 share/man/man1/zyvel-session.1
  share/man/man1/zyvel-stdio-bridge.1 share/man/man1/zyvelctl.1
  share/man/man8/zyvel-directoryd.8
)
# The targets file comes with one file per build type beside it.
got=$(cd "$prefix" && find . \( -type f -o -type l \) ! -name 'zyvelTargets-*.cmake' |
  sed 's|^\./||' | LC_ALL=C sort)
want=$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)
if [[ $got != "$want" ]]; then
  fail "the installed files differ (- missing, + unexpected):"
  diff <(echo "$want") <(echo "$got") | grep '^[<>]' | sed 's/^</-/; s/^>/+/'
fi
ls "$prefix/$libdir/cmake/zyvel/"zyvelTargets-*.cmake >/dev/null 2>&1 ||
  fail "no per-build-type targets file"

# The demonstration host stays out of bin/, apart from the programs a user runs.
programs=(bin/olvet bin/zyvelctl bin/zyvel-directoryd bin/zyvel-session bin/zyvel-stdio-bridge
  libexec/zyvel/zyvel-samples)
for program in "${programs[@]}"; do
  [[ -x $prefix/$program ]] || fail "$program is not executable"
done
# olvet and the samples carry the platform inside them, so they run from any prefix; so do the
# others unless they link the shared library, which they find from where they are installed.
for program in "${programs[@]}"; do
  needed=$(readelf -d "$prefix/$program" 2>/dev/null |
    sed -n 's/.*(NEEDED).*\[\(libzyvel[^]]*\)\].*/\1/p')
  case $programs_link:$program in
    shared:bin/zyvelctl | shared:bin/zyvel-directoryd | shared:bin/zyvel-session | \
      shared:bin/zyvel-stdio-bridge)
      [[ $needed == "libzyvel.so.$soversion" ]] ||
        fail "$program needs [$needed], not libzyvel.so.$soversion"
      ;;
    *) [[ -z $needed ]] || fail "$program needs the shared library" ;;
  esac
done
# The session runner finds the samples where they are installed.
listed=$("$prefix/bin/zyvel-session" -- "$prefix/bin/olvet" list 2>&1)
[[ $listed == *sample.echo* ]] || fail "an installed session lists [$listed], no sample.echo"

got_link=$(link_kind "$prefix/bin/olvet")
[[ $got_link == "$tool_link" ]] || fail "bin/olvet is linked $got_link, not $tool_link"

soname=$(readelf -d "$prefix/$libdir/libzyvel.so.$version" 2>/dev/null |
  sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')
[[ $soname == "libzyvel.so.$soversion" ]] || fail "soname is [$soname], want libzyvel.so.$soversion"
[[ $(readlink "$prefix/$libdir/libzyvel.so") == "libzyvel.so.$soversion" ]] ||
  fail "libzyvel.so does not point at libzyvel.so.$soversion"
# Every symbol an outside program needs is in the library itself.
if nm -D --undefined-only "$prefix/$libdir/libzyvel.so.$version" | grep -q ' U _ZN5zyvel'; then
  fail "the shared library leaves platform symbols undefined:"
  nm -D --undefined-only -C "$prefix/$libdir/libzyvel.so.$version" | grep ' zyvel::' | head
fi

# The library exports its API (with typeinfo and vtables) and nothing else: none of the internals
# in zyvel::ipc, no std template instantiated over one of them.
# Each after its version node, which is itself an absolute symbol.
exports=$(nm -D --defined-only -C "$prefix/$libdir/libzyvel.so.$version" |
  grep -v '^[0-9a-f]* A ' | sed 's/^[0-9a-f]* [A-Za-z] //; s/@@*ZYVEL_[0-9.]*$//')
api='^((typeinfo|typeinfo name|vtable|VTT) for |(non-)?virtual thunk to )?zyvel::'
if grep -q 'zyvel::ipc::' <<<"$exports"; then
  fail "the shared library exports internals:"
  grep 'zyvel::ipc::' <<<"$exports" | head
fi
if grep -Ev "$api" <<<"$exports" | grep -q .; then
  fail "the shared library exports more than the zyvel:: API:"
  grep -Ev "$api" <<<"$exports" | head
fi
for symbol in 'zyvel::defaultServiceManager()' 'typeinfo for zyvel::IVorrel' \
  'vtable for zyvel::LocalVorrel'; do
  grep -qxF "$symbol" <<<"$exports" || fail "the shared library does not export $symbol"
done

# Each header compiles on its own, with nothing but the installed include folder.
for header in export.h text.h ipc.h version.h protocol/directory.h protocol/endpoints.h \
  protocol/monitor.h; do
  if ! echo "#include <zyvel/$header>" |
    "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Werror -I "$prefix/include" \
      -x c++ - 2>"$work/header.log"; then
    fail "zyvel/$header does not compile on its own:"
    head -20 "$work/header.log"
  fi
  if grep -n '^#include "' "$prefix/include/zyvel/$header" | grep -v -e '"zyvel/export.h"' -e '"zyvel/text.h"' -e '"zyvel/ipc.h"' \
      -e '"zyvel/protocol/directory.h"'; then
    fail "zyvel/$header includes a header that is not installed"
  fi
done

if command -v pkg-config >/dev/null; then
  export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
  [[ $(pkg-config --modversion zyvel) == "$version" ]] || fail "pkg-config version is not $version"
  # pkg-config ends its flags with a space.
  cflags=$(pkg-config --cflags zyvel)
  cflags=${cflags% }
  libs=$(pkg-config --libs zyvel)
  libs=${libs% }
  [[ $cflags == "-I$prefix/include" ]] || fail "pkg-config --cflags gives [$cflags]"
  [[ $libs == "-L$prefix/$libdir -lzyvel" ]] || fail "pkg-config --libs gives [$libs]"
  [[ $(pkg-config --libs --static zyvel) == *-pthread* ]] || fail "static linking misses -pthread"
  pkg-config --validate zyvel || fail "pkg-config finds fault with zyvel.pc"
  grep -qx 'License: MIT' "$prefix/$libdir/pkgconfig/zyvel.pc" || fail "zyvel.pc names no licence"
else
  echo "pkg-config is not installed: its checks are skipped"
fi

# The CMake package resolves to the installed files, at the version installed.
mkdir -p "$work/probe"
cat >"$work/probe/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.16)
project(probe LANGUAGES CXX)
find_package(zyvel $version EXACT REQUIRED)
message(STATUS "licence \${zyvel_LICENSE}")
foreach(t zyvel::zyvel zyvel::zyvel_static)
  get_target_property(type \${t} TYPE)
  get_target_property(location \${t} LOCATION)
  get_target_property(includes \${t} INTERFACE_INCLUDE_DIRECTORIES)
  message(STATUS "\${t} \${type} \${location} \${includes}")
endforeach()
EOF
if "$cmake" -S "$work/probe" -B "$work/probe/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" >"$work/probe.log" 2>&1; then
  grep -q "zyvel::zyvel SHARED_LIBRARY $prefix/$libdir/libzyvel.so.$version $prefix/include" \
    "$work/probe.log" || fail "zyvel::zyvel is not the installed shared library"
  grep -q "zyvel::zyvel_static STATIC_LIBRARY $prefix/$libdir/libzyvel.a $prefix/include" \
    "$work/probe.log" || fail "zyvel::zyvel_static is not the installed static library"
  grep -q "licence MIT" "$work/probe.log" || fail "the CMake package gives no zyvel_LICENSE MIT"
else
  fail "find_package(zyvel $version) failed:"
  tail -20 "$work/probe.log"
fi
# This version keeps the binary interface of its major version from ABI_SINCE on: a version
# before that is not satisfied by this one, and ABI_SINCE itself is.
# find_taken VERSION: whether find_package(zyvel VERSION) takes the installed one.
find_taken() {
  local dir=$work/find.$1
  mkdir -p "$dir"
  cat >"$dir/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.16)
project(find LANGUAGES CXX)
find_package(zyvel $1 QUIET)
if(NOT zyvel_FOUND)
  message(FATAL_ERROR "not taken")
endif()
EOF
  "$cmake" -S "$dir" -B "$dir/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
    >"$dir.log" 2>&1
}
IFS=. read -r since_major since_minor _ <<<"$abi_since"
find_taken "$since_major.$since_minor" || fail "$version was not taken for $since_major.$since_minor"
if ((since_minor > 0)); then
  older=$since_major.$((since_minor - 1))
  find_taken "$older" && fail "$version was taken for $older"
fi

if ((failures)); then
  echo "$failures checks failed"
  exit 1
fi
echo "ok: installed layout in a temporary prefix"
