#!/usr/bin/env bash
# The long checks that do not belong in every CI run: long fuzzing with sanitizers and the
# aarch64 cross build with its unit tests under qemu-user.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/test.sh
echo "== long fuzz runs"
ZK_FUZZ_SECONDS=${ZK_FUZZ_SECONDS:-300} UBSAN_OPTIONS=halt_on_error=1 \
    ctest --test-dir build-fuzz --output-on-failure
echo "== aarch64 cross build, unit tests under qemu-user"
./scripts/cross-build.sh
