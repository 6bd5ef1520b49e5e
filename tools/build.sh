#!/usr/bin/env bash
# Configures and builds Tavlo into build/ (or $TAVLO_BUILD_DIR) with all cores:
# everything, or only the targets named (tools/build.sh tavlo demo_device).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVLO_BUILD_DIR:-$root/build}
"$root/tools/setup.sh"
# A compiler cache, where one is installed, makes rebuilds of other checkouts cheap.
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
targets=()
[ $# -eq 0 ] || targets=(--target "$@")
cmake --build "$build" -j"$(nproc)" "${targets[@]}"
