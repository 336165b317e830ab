#!/usr/bin/env bash
# Runs one libFuzzer target for ZK_FUZZ_SECONDS (default 5) on a scratch copy of its corpus
# folders (any number, subfolders included; all merged into one folder).
# A run that stalls past twice its time is killed and fails.
set -euo pipefail
fuzzer=$1
shift
seconds=${ZK_FUZZ_SECONDS:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus"
# Names keep their folder ("mission/survey.plan" becomes "mission_survey.plan"), so seeds of
# different folders never overwrite each other.
for folder in "$@"; do
    [ -d "$folder" ] || continue
    tag=$(basename "$folder")
    while IFS= read -r -d '' file; do
        name=${file#"$folder"/}
        cp "$file" "$work/corpus/${tag}_${name//\//_}"
    done < <(find "$folder" -type f -print0)
done
timeout --signal=KILL $((seconds * 2 + 30)) \
    "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$work/" "$work/corpus" 2>"$work/log" || {
    tail -50 "$work/log"
    for crash in "$work"/crash-* "$work"/leak-* "$work"/timeout-*; do
        [ -e "$crash" ] && od -c "$crash" | head -20
    done
    exit 1
}
grep -E '^#[0-9]+.*INITED|^Done' "$work/log" | tail -2 || true
