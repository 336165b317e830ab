#!/usr/bin/env bash
# Builds the unit tests under AddressSanitizer with UndefinedBehaviorSanitizer and under
# ThreadSanitizer and runs them; any sanitizer report fails the run.
#
# Environment:
#   ZK_ASAN_BUILD_DIR, ZK_TSAN_BUILD_DIR  build folders (build-asan, build-tsan)
#   ZK_SANITIZERS       which runs to do, any of "asan tsan" (both)
#   ZK_SANITIZE_TESTS   ctest -R pattern: only the matching tests
#   ZK_SANITIZE_EXCLUDE ctest -E pattern: leave the matching tests out
#   ZK_SANITIZE_TARGETS unit test targets to build (all of tests/unit)
#   JOBS                parallel build and test jobs (nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}
suppressions=$root/scripts/sanitizers
report_pattern='ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|ThreadSanitizer: |runtime error: '

if [ -n "${ZK_SANITIZE_TARGETS:-}" ]; then
    read -r -a targets <<< "$ZK_SANITIZE_TARGETS"
else
    mapfile -t targets < <(sed -n 's/^ *zk_add_unit_test( *\([A-Za-z0-9_]*\).*/\1/p' \
        tests/unit/*/CMakeLists.txt)
fi

# run_one <name> <build dir> <-fsanitize list> [extra compiler flags]
run_one() {
    local name=$1 dir=$2 sanitize=$3 flags=${4:-}
    [[ $dir = /* ]] || dir=$root/$dir
    local start=$SECONDS
    echo "== $name: build ($dir)"
    # Debug, unoptimised: the instrumented Boost.Beast sources build three times faster than
    # at -O1, and the unit tests stay quick.
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS="$flags" \
        -DCMAKE_CXX_FLAGS="$flags" -DZK_SANITIZE="$sanitize" -DZK_BUILD_TESTS=ON \
        -DZK_BUILD_BENCH=OFF -DZK_FUZZ=OFF > /dev/null || return 1
    # Called in an || list, where set -e does not act: a failed build must not test old binaries.
    cmake --build "$dir" -j "$jobs" --target "${targets[@]}" || return 1
    local built=$SECONDS

    echo "== $name: unit tests"
    local results=$dir/sanitizer-results.xml
    rm -f "$results"
    local common="halt_on_error=1"
    local filter=()
    [ -z "${ZK_SANITIZE_TESTS:-}" ] || filter+=(-R "$ZK_SANITIZE_TESTS")
    [ -z "${ZK_SANITIZE_EXCLUDE:-}" ] || filter+=(-E "$ZK_SANITIZE_EXCLUDE")
    local status=0
    ASAN_OPTIONS="$common:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1" \
        UBSAN_OPTIONS="$common:print_stacktrace=1" \
        LSAN_OPTIONS="suppressions=$suppressions/lsan.supp" \
        TSAN_OPTIONS="$common:second_deadlock_stack=1:suppressions=$suppressions/tsan.supp" \
        ctest --test-dir "$dir" --output-on-failure -j "$jobs" --no-tests=error \
        --output-junit "$results" --test-output-size-passed 100000000 \
        "${filter[@]}" || status=$?
    # A report in a test that passes anyway (one that ends well after a report on another
    # thread, or whose exit status is lost) still fails the run.
    if grep -n -E "$report_pattern" "$results" > "$dir/sanitizer-reports.txt"; then
        echo "-- sanitizer reports (whole output in $results):"
        cat "$dir/sanitizer-reports.txt"
        status=1
    fi
    echo "== $name: build $((built - start)) s, tests $((SECONDS - built)) s"
    return $status
}

failed=()
for run in ${ZK_SANITIZERS:-asan tsan}; do
    case $run in
        # GCC leaves float-to-integer overflow out of "undefined"; readings from the autopilot
        # and the cloud are converted that way.
        asan)
            run_one asan "${ZK_ASAN_BUILD_DIR:-build-asan}" address,undefined,float-cast-overflow \
                || failed+=(asan)
            ;;
        # Boost.Asio's handler queue uses atomic_thread_fence, which ThreadSanitizer does not
        # model; the handlers are ordered by the queue's mutex as well, which it does see.
        tsan) run_one tsan "${ZK_TSAN_BUILD_DIR:-build-tsan}" thread -Wno-tsan || failed+=(tsan) ;;
        *) echo "unknown sanitizer run: $run" >&2; exit 2 ;;
    esac
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "== sanitizer runs failed: ${failed[*]}"
    exit 1
fi
echo "== sanitizer runs passed"
