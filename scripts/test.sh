#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds and runs every test: a normal build in build/, and a build with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-sanitize/. An argument names other build directories:
# scripts/test.sh mine builds in mine/ and mine-sanitize/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=$(nproc 2>/dev/null || echo 2)
# A test that hangs must not hold the whole run.
test_options=(--output-on-failure --no-tests=error --timeout 600 -j "$jobs")
status=0

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTINYBURN_SANITIZE=OFF
cmake --build "$build" -j "$jobs"
# The sanitizer run goes ahead after failures here: it may show their cause.
ctest --test-dir "$build" "${test_options[@]}" || status=1

cmake -S . -B "$build-sanitize" -DCMAKE_BUILD_TYPE=Debug -DTINYBURN_SANITIZE=ON
cmake --build "$build-sanitize" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$build-sanitize" "${test_options[@]}" || status=1

exit "$status"
