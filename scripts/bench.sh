#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds a Release tree and runs the wire-speed benchmark: tinyburn against the simulator at
# the line's real speed. A first argument names the build directory (default build-bench), a
# second one picks the operations whose name holds it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTINYBURN_SANITIZE=OFF -DTINYBURN_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target tinyburn wire_bench >/dev/null
"$build/wire_bench" "$build/tinyburn" "${2:-}"
