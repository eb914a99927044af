#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Debian package of tinyburn and tinysim from a release build in build-package/ and
# prints its path: build-package/tinyburn_<version>_<architecture>.deb. An argument names another
# build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-package}
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTINYBURN_SANITIZE=OFF -DTINYBURN_TESTS=OFF
cmake --build "$build" -j "$jobs"
rm -f "$build"/tinyburn_*.deb
(cd "$build" && cpack -G DEB)
ls "$build"/tinyburn_*.deb
