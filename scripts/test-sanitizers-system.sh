#!/usr/bin/env bash
# Builds zk_comm and zk_mavlink under AddressSanitizer with UndefinedBehaviorSanitizer and
# under ThreadSanitizer and runs every system test against each build. Each run writes the
# sanitizer reports of every process into a folder of its own; any report, or any failing
# test, fails the run.
#
# Environment:
#   ZK_ASAN_SYSTEM_BUILD_DIR, ZK_TSAN_SYSTEM_BUILD_DIR  build folders (build-asan-system,
#                       build-tsan-system)
#   ZK_SANITIZERS       which runs to do, any of "asan tsan" (both)
#   ZK_SYSTEM_TESTS     grep -E pattern: only the matching test files
#   ZK_SYSTEM_EXCLUDE   grep -E pattern: leave the matching test files out as well
#   ZK_TIME_SCALE       factor for the waits of the test helpers (4; the programs start and run
#                       slower under the sanitizers)
#   JOBS                parallel build jobs (nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}
suppressions=$root/scripts/sanitizers
time_scale=${ZK_TIME_SCALE:-4}

# The programs, and the test tools that system tests run beside them (the SDK driver and the
# MAVLink codec), so that their threads are checked as well.
targets=(zk_comm zk_mavlink sdk_driver mavlink_codec)

# Test files that cannot run against these builds, each with the reason.
skip=(
    # The simulated autopilot against a ground station of its own: none of our programs runs.
    'tests/system/simvehicle\.test\.js$'
)

mapfile -t all_tests < <(find tests/system -name '*.test.js' | sort)
tests=()
for file in "${all_tests[@]}"; do
    [ -z "${ZK_SYSTEM_TESTS:-}" ] || grep -q -E "$ZK_SYSTEM_TESTS" <<< "$file" || continue
    [ -z "${ZK_SYSTEM_EXCLUDE:-}" ] || ! grep -q -E "$ZK_SYSTEM_EXCLUDE" <<< "$file" || continue
    for pattern in "${skip[@]}"; do
        if grep -q -E "$pattern" <<< "$file"; then
            echo "-- skipped: $file"
            continue 2
        fi
    done
    tests+=("$file")
done
if [ ${#tests[@]} -eq 0 ]; then
    echo "no system tests to run" >&2
    exit 2
fi

# run_one <name> <build dir> <-fsanitize list> [extra compiler flags]
run_one() {
    local name=$1 dir=$2 sanitize=$3 flags=${4:-}
    [[ $dir = /* ]] || dir=$root/$dir
    local start=$SECONDS
    echo "== $name: build ($dir)"
    # -O1 so that the programs keep up with the tests' timing; Debug keeps the assertions.
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS="-O1 $flags" \
        -DCMAKE_CXX_FLAGS="-O1 $flags" -DZK_SANITIZE="$sanitize" -DZK_BUILD_TESTS=ON \
        -DZK_BUILD_BENCH=OFF -DZK_FUZZ=OFF > /dev/null || return 1
    # Called in an "||" list, where "set -e" does not act: a failed build ends the run here
    # instead of testing older programs.
    cmake --build "$dir" -j "$jobs" --target "${targets[@]}" || return 1
    local built=$SECONDS

    echo "== $name: system tests"
    local reports
    reports=$dir/sanitizer-system-reports/$(date -u +%Y%m%d-%H%M%S)
    mkdir -p "$reports"
    # Every process writes its reports to <folder>/<sanitizer>.<pid>; a report turns the
    # exit status into 66, so that a test checking the exit status sees it too.
    local common="log_path=$reports/$name:exitcode=66:print_stacktrace=1"
    local status=0
    ASAN_OPTIONS="$common:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1" \
        UBSAN_OPTIONS="$common:halt_on_error=0" \
        LSAN_OPTIONS="suppressions=$suppressions/lsan.supp" \
        TSAN_OPTIONS="$common:halt_on_error=0:second_deadlock_stack=1:suppressions=$suppressions/tsan.supp" \
        ZK_BUILD_DIR=$dir ZK_TIME_SCALE=$time_scale \
        node --test --test-concurrency=1 --test-timeout=$((300000 * time_scale)) "${tests[@]}" \
        || status=$?
    local found=()
    mapfile -t found < <(find "$reports" -type f -size +0 | sort)
    if [ ${#found[@]} -gt 0 ]; then
        echo "-- $name: ${#found[@]} sanitizer report file(s) in $reports:"
        local file
        for file in "${found[@]}"; do
            echo "---- $file"
            cat "$file"
        done
        echo "-- $name: report summaries:"
        cat "${found[@]}" | grep -E '^SUMMARY:' | sort | uniq -c | sort -rn || true
        status=1
    fi
    echo "== $name: build $((built - start)) s, system tests $((SECONDS - built)) s"
    return $status
}

failed=()
for run in ${ZK_SANITIZERS:-asan tsan}; do
    case $run in
        # GCC leaves float-to-integer overflow out of "undefined"; readings from the autopilot
        # and the cloud are converted that way.
        asan)
            run_one asan "${ZK_ASAN_SYSTEM_BUILD_DIR:-build-asan-system}" \
                address,undefined,float-cast-overflow || failed+=(asan)
            ;;
        # Boost.Asio's handler queue uses atomic_thread_fence, which ThreadSanitizer does not
        # model; the handlers are ordered by the queue's mutex as well, which it does see.
        tsan)
            run_one tsan "${ZK_TSAN_SYSTEM_BUILD_DIR:-build-tsan-system}" thread -Wno-tsan \
                || failed+=(tsan)
            ;;
        *) echo "unknown sanitizer run: $run" >&2; exit 2 ;;
    esac
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "== sanitizer system runs failed: ${failed[*]}"
    exit 1
fi
echo "== sanitizer system runs passed"
