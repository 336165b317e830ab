#!/usr/bin/env bash
# Runs one libFuzzer target on a scratch copy of its corpus folders (any number, subfolders
# included; all merged into one folder), for ZK_FUZZ_SECONDS (default 5), or until
# ZK_FUZZ_RUNS executions when that is set: then fewer executions within the time fail.
# With ZK_FUZZ_CORPUS_DIR the target also starts from its corpus kept there between runs
# (outside git), and what the run found is merged back with -merge=1, minimised; an input that
# finds a fault is kept beside it, to go into tests/fuzz/seeds/ with the fix.
# A run that stalls past twice its time is killed and fails.
set -euo pipefail
fuzzer=$1
shift
name=$(basename "$fuzzer")
seconds=${ZK_FUZZ_SECONDS:-5}
runs=${ZK_FUZZ_RUNS:-}
kept=${ZK_FUZZ_CORPUS_DIR:+$ZK_FUZZ_CORPUS_DIR/$name}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus"
folders=("$@")
if [ -n "$kept" ]; then
    mkdir -p "$kept"
    folders+=("$kept")
fi
# Names keep their folder ("mission/survey.plan" becomes "mission_survey.plan"), so seeds of
# different folders never overwrite each other.
for folder in "${folders[@]}"; do
    [ -d "$folder" ] || continue
    tag=$(basename "$folder")
    while IFS= read -r -d '' file; do
        name_in_folder=${file#"$folder"/}
        cp "$file" "$work/corpus/${tag}_${name_in_folder//\//_}"
    done < <(find "$folder" -type f -print0)
done
limits=(-timeout=10 -rss_limit_mb=2048)
run_args=(-max_total_time="$seconds" -print_final_stats=1)
[ -z "$runs" ] || run_args+=(-runs="$runs")
timeout --signal=KILL $((seconds * 2 + 30)) \
    "$fuzzer" "${run_args[@]}" "${limits[@]}" -artifact_prefix="$work/" "$work/corpus" \
    2>"$work/log" || {
    tail -50 "$work/log"
    for crash in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
        [ -e "$crash" ] || continue
        od -c "$crash" | head -20
        if [ -n "$kept" ]; then
            mkdir -p "$kept-faults"
            cp "$crash" "$kept-faults/"
            echo "kept $kept-faults/$(basename "$crash"): add it to tests/fuzz/seeds/ with the fix"
        fi
    done
    exit 1
}
grep -E '^#[0-9]+.*INITED|^Done' "$work/log" | tail -2 || true
executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log")
echo "$name: ${executed:-0} executions, ${rate:-0} per second"
if [ -n "$kept" ]; then
    mkdir "$work/merged"
    "$fuzzer" -merge=1 "${limits[@]}" "$work/merged" "$work/corpus" 2>"$work/merge-log" || {
        tail -20 "$work/merge-log"
        exit 1
    }
    find "$kept" -mindepth 1 -delete
    cp "$work/merged"/* "$kept/" 2>/dev/null || true
    echo "$name: corpus of $(find "$kept" -type f | wc -l) inputs kept in $kept"
fi
if [ -n "$runs" ] && [ "${executed:-0}" -lt "$runs" ]; then
    echo "$name: only ${executed:-0} of $runs executions in ${seconds}s"
    exit 1
fi
