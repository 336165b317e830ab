#!/usr/bin/env bash
# Soak run of the whole system for ZK_SOAK_MINUTES (default 30): builds zk_comm and zk_mavlink
# into BUILD_DIR (default build; ZK_SOAK_SKIP_BUILD=1 uses them as they are), then runs the
# devcloud, the simulated autopilot, both programs and a ground station with telemetry,
# commands, mission and fence uploads, cloud drops and module restarts. Samples of resident
# size, threads and descriptors go to ZK_SOAK_DIR/soak.csv (a temporary folder by default);
# fails on growth, a leak, a dead program or a telemetry stall.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
if [ "${ZK_SOAK_SKIP_BUILD:-0}" != 1 ]; then
    for target in zk_comm zk_mavlink; do
        BUILD_DIR=$build_dir BUILD_TARGET=$target ./scripts/build.sh -DCMAKE_BUILD_TYPE=RelWithDebInfo
    done
fi
ZK_BUILD_DIR=$(cd "$build_dir" && pwd) node tests/soak/soak.js
