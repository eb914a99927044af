#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the fuzz targets with clang and runs each for the given number of seconds (default 30),
# starting from its seed corpus in fuzz/corpus/. Fails on any crash, leak or sanitizer report;
# the input that caused it is left in the build directory (crash-*, leak-*, ...) and can be run
# again with the target and the file's name. A second argument names the build directory.
#   scripts/fuzz.sh 600        ten minutes per target
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
build=${2:-build-fuzz}
jobs=$(nproc 2>/dev/null || echo 2)
targets=(command_line image_loader sim_stream)

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTINYBURN_FUZZ=ON -DTINYBURN_TESTS=OFF
cmake --build "$build" -j "$jobs" --target "${targets[@]/%/_fuzz}"

status=0
for target in "${targets[@]}"; do
  # New inputs go to the build tree, so the seeds in the repository stay as they are.
  found="$build/fuzz-corpus/$target"
  mkdir -p "$found"
  echo "fuzzing $target for $seconds s"
  if ! "$build/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$build/" "$found" "fuzz/corpus/$target"; then
    echo "fuzz target $target failed" >&2
    status=1
  fi
done
exit "$status"
