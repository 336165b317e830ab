#!/usr/bin/env bash
# Builds every target, the unit tests and benchmarks included, against a copy of our MAVLink
# headers without our own additions, as against another MAVLink library
# (-DZK_MAVLINK_INCLUDE_DIR), and runs the unit tests there: code that needs an addition
# without guarding it fails here. Into build-dropin/ (override with BUILD_DIR), the copy in its
# mavlink/ folder; extra arguments go to cmake. JOBS: parallel build and test jobs (nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-dropin}
[[ $build_dir = /* ]] || build_dir=$PWD/$build_dir
mkdir -p "$build_dir"
python3 tools/mavgen/without_additions.py mavlink_sdk/mavlink "$build_dir/mavlink"
BUILD_DIR=$build_dir ./scripts/build.sh -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZK_MAVLINK_INCLUDE_DIR="$build_dir/mavlink" -DZK_BUILD_TESTS=ON -DZK_BUILD_BENCH=ON \
    -DZK_FUZZ=OFF "$@"
ctest --test-dir "$build_dir" --output-on-failure -j "${JOBS:-$(nproc)}"
