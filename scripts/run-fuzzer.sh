#!/usr/bin/env bash
# Runs one libFuzzer target for ZK_FUZZ_SECONDS (default 5) on a scratch copy of its corpus.
# A run that stalls past twice its time is killed and fails.
set -euo pipefail
fuzzer=$1
seconds=${ZK_FUZZ_SECONDS:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus"
if [ $# -ge 2 ] && [ -d "$2" ]; then
    cp -r "$2"/. "$work/corpus/"
fi
timeout --signal=KILL $((seconds * 2 + 30)) \
    "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$work/" "$work/corpus" 2>"$work/log" || {
    tail -50 "$work/log"
    for crash in "$work"/crash-* "$work"/leak-* "$work"/timeout-*; do
        [ -e "$crash" ] && od -c "$crash" | head -20
    done
    exit 1
}
grep -E '^Done|^#[0-9]+.*DONE' "$work/log" | tail -1 || true
