#!/usr/bin/env bash
# Sets up, builds and runs every test: formatting, unit tests (also under sanitizers), short fuzz
# runs, system tests.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

echo "== formatting"
./scripts/check-format.sh

echo "== build"
./scripts/build.sh -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== unit tests"
ctest --test-dir build --output-on-failure -j "$(nproc)"

echo "== unit tests under AddressSanitizer+UBSan and ThreadSanitizer"
./scripts/test-sanitizers.sh

echo "== fuzz targets (short runs)"
BUILD_DIR=build-fuzz BUILD_TARGET=zk_fuzzers ./scripts/build.sh -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DZK_FUZZ=ON -DZK_BUILD_TESTS=OFF -DZK_BUILD_BENCH=OFF -DZK_SANITIZE=address,undefined \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
ZK_FUZZ_SECONDS=${ZK_FUZZ_SECONDS:-5} UBSAN_OPTIONS=halt_on_error=1 \
    ctest --test-dir build-fuzz --output-on-failure

echo "== system tests"
mapfile -t system_tests < <(find tests/system -name '*.test.js' | sort)
if [ ${#system_tests[@]} -gt 0 ]; then
    ZK_BUILD_DIR=$PWD/build node --test --test-concurrency=1 --test-timeout=300000 "${system_tests[@]}"
fi
echo "== field bench smoke (3 units, lte, one 10 s outage)"
if tests/field/field.sh --probe; then
    tests/field/field.sh --smoke --profile outage --units 3 --duration 80 --outage 10
else
    echo "== field bench smoke skipped: network namespaces cannot be made here"
fi
echo "== all tests passed"
