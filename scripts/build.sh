#!/usr/bin/env bash
# Configures and builds into build/ (override with BUILD_DIR), all targets or BUILD_TARGET;
# extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}
cmake -S . -B "$build_dir" -G Ninja "$@" > /dev/null
cmake --build "$build_dir" -j "$jobs" --target "${BUILD_TARGET:-all}"
