#!/bin/sh
# SPDX-License-Identifier: MIT
# The full load run: 32 client processes x 1,000 rounds against one directory and one host.
#   sh bench/load/run.sh [BUILD] [zyvel-load options...]     (BUILD defaults to build)
set -eu
cd "$(dirname "$0")/../.."
build=${1:-build}
[ $# -gt 0 ] && shift
cmake --build "$build" --target zyvel-load zyvel-directoryd zyvel-samples
exec "$build/tests/zyvel-load" --bin "$build/bin" --clients 32 --calls 1000 "$@"
