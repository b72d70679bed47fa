#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The built programs and the shared library are hardened: position independent, relocations
# read-only (GNU_RELRO) and bound at start (BIND_NOW), a stack protector in our code, and the
# checked functions of _FORTIFY_SOURCE where the build chose a level. Then, from scratch
# configures of the source, the flags a builder gives win over ours and none of _FORTIFY_SOURCE
# comes into a build it does not fit.
# usage: hardening_test.sh CMAKE SOURCE_DIR GENERATOR CXX FORTIFY_LEVEL|none FILE...
set -uo pipefail
cmake=$1
source_dir=$2
generator=$3
cxx=$4
fortify=$5
shift 5
# shellcheck source=elf.sh
source "$(dirname "$0")/elf.sh"

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

checked_functions=0
for file in "$@"; do
  name=${file##*/}
  headers=$(readelf -hlW "$file" 2>&1) || { fail "$name: readelf cannot read it"; continue; }
  dynamic=$(readelf -dW "$file" 2>&1)
  grep -q 'Type: *DYN' <<<"$headers" || fail "$name is not position independent"
  grep -q 'GNU_RELRO' <<<"$headers" || fail "$name has no GNU_RELRO segment"
  grep -Eq '\(FLAGS\) .*BIND_NOW|\(FLAGS_1\) .*NOW' <<<"$dynamic" ||
    fail "$name is not bound at start (no BIND_NOW)"
  if [[ $name == *.so* || $(link_kind "$file") == dynamic ]]; then
    symbols=$(readelf --dyn-syms -W "$file")
    grep -q ' UND __stack_chk_fail' <<<"$symbols" ||
      fail "$name does not reference __stack_chk_fail"
    grep -Eq ' UND __[a-z]+_chk(@|$)' <<<"$symbols" && checked_functions=$((checked_functions + 1))
  else
    # Static: the C library brings its own protected functions, so look for ours among the
    # callers of the protector's failure.
    callers=$(objdump -d --no-show-raw-insn "$file" |
      awk '/^[0-9a-f]+ <.*>:$/ { fn = $2 } /call.*<__stack_chk_fail/ { print fn }')
    grep -q '^<_ZN5zyvel' <<<"$callers" || fail "$name: no function of ours has a stack protector"
  fi
done
if [[ $fortify != none ]] && ((checked_functions == 0)); then
  fail "_FORTIFY_SOURCE=$fortify, but no program calls a checked function"
fi

# configure N ENTRY...: a scratch configure in its own folder N with the given cache entries;
# prints the compile command of one of the library's sources and the link flags of zyvelctl.
configure() {
  local dir=$work/configure.$1
  shift
  # Only the cache entries given: none of the caller's CFLAGS, CXXFLAGS or LDFLAGS.
  if ! env -u CFLAGS -u CXXFLAGS -u CPPFLAGS -u LDFLAGS "$cmake" -S "$source_dir" -B "$dir" \
    -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" -DZYVEL_TESTS=OFF -DZYVEL_BENCH=OFF "$@" \
    >"$dir.log" 2>&1; then
    tail -20 "$dir.log" >&2
    return 1
  fi
  grep -m1 -o '"command": "[^"]*/Parcel\.cpp"' "$dir/compile_commands.json"
  # A build without link flags of its own has no such line.
  sed -n '/^build bin\/zyvelctl:/,/^$/p' "$dir/build.ninja" | grep 'LINK_FLAGS' || true
}

# Each case: the cache entries, then the words its flags must have and must not have (!word).
cases=(
  "-DCMAKE_BUILD_TYPE=Release|-fstack-protector-strong -D_FORTIFY_SOURCE=3 -z,relro -z,now"
  "-DCMAKE_BUILD_TYPE=RelWithDebInfo|-D_FORTIFY_SOURCE=3"
  "-DCMAKE_BUILD_TYPE=Debug|-fstack-protector-strong -z,now !_FORTIFY_SOURCE"
  "-DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O0|!_FORTIFY_SOURCE"
  "-DCMAKE_BUILD_TYPE=Release -DZYVEL_SANITIZE=address,undefined|-fstack-protector !_FORTIFY"
  "-DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-D_FORTIFY_SOURCE=2|_FORTIFY_SOURCE=2 !SOURCE=3"
  "-DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-fno-stack-protector|-fno-stack !-protector-strong"
  "-DCMAKE_BUILD_TYPE=Release -DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,lazy|-z,relro !-z,now"
  "-DCMAKE_BUILD_TYPE=Release -DZYVEL_HARDEN=OFF|!-fstack-protector !_FORTIFY_SOURCE !-z,now"
)
for i in "${!cases[@]}"; do
  case=${cases[i]}
  IFS=' ' read -r -a entries <<<"${case%%|*}"
  if ! flags=$(configure "$i" "${entries[@]}"); then
    fail "configure ${case%%|*} failed"
    continue
  fi
  for word in ${case#*|}; do
    if [[ $word == !* ]]; then
      [[ $flags != *"${word#!}"* ]] || fail "${case%%|*}: the flags have ${word#!}: $flags"
    else
      [[ $flags == *"$word"* ]] || fail "${case%%|*}: the flags lack $word: $flags"
    fi
  done
done

if ((failures)); then
  echo "$failures checks failed"
  exit 1
fi
echo "ok: hardened programs, and the builder's flags win"
