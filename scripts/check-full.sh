#!/usr/bin/env bash
# The long checks that do not belong in every CI run: long fuzzing with sanitizers, the system
# tests against sanitizer builds of both programs, the build against our MAVLink headers without
# our additions to them, the aarch64 cross build with its unit tests under qemu-user, the amd64
# and the arm64 Debian package each installed, upgraded and removed in a booted Debian 12
# container of its architecture, the soak run of the whole system, and the field bench.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup-full.sh
./scripts/test.sh
echo "== long fuzz runs: 10 million executions per target, the corpus kept outside git"
ZK_FUZZ_RUNS=${ZK_FUZZ_RUNS:-10000000} ZK_FUZZ_SECONDS=${ZK_FUZZ_SECONDS:-7200} \
    ZK_FUZZ_CORPUS_DIR=${ZK_FUZZ_CORPUS_DIR:-$HOME/.cache/zk_velaron/fuzz-corpus} \
    UBSAN_OPTIONS=halt_on_error=1 \
    ctest --test-dir build-fuzz --output-on-failure -j "${ZK_FUZZ_JOBS:-$(nproc)}"
echo "== system tests against AddressSanitizer+UBSan and ThreadSanitizer builds"
./scripts/test-sanitizers-system.sh
echo "== drop-in build: every target against our MAVLink headers without our additions"
./scripts/check-dropin.sh
echo "== aarch64 cross build in a throwaway root, unit tests under qemu-user"
./scripts/cross-build.sh
echo "== installation test: the amd64 package in a booted Debian 12 container"
tests/install/install_test.sh
echo "== installation test: the arm64 package in a booted arm64 Debian 12 container (qemu-user)"
tests/install/install_test.sh build-aarch64/zk-velaron_*_arm64.deb
echo "== soak run (ZK_SOAK_MINUTES, default 30)"
ZK_SOAK_SKIP_BUILD=1 ./scripts/soak.sh
echo "== field bench: every profile for 10 minutes at once (3 units each), then the fleet sizes"
if tests/field/field.sh --probe; then
    pids=()
    for profile in lan lte poor outage flap; do
        tests/field/field.sh --profile "$profile" --units 3 --duration 600 --out build/field/full > "build/field-$profile.log" 2>&1 &
        pids+=($!)
    done
    failed=0
    for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
    cat build/field-*.log
    [ "$failed" -eq 0 ]
    tests/field/field.sh --profile lte --fleet 1,10,50,100 --duration 600 --out build/field/full
else
    echo "== field bench skipped: network namespaces cannot be made here"
fi
echo "== full check passed"
