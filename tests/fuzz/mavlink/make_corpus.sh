#!/usr/bin/env bash
# Seeds the parser fuzzer with 1 KiB slices of the first 32 KiB of each capture that ships
# with node-mavlink. Usage: make_corpus.sh <node-mavlink examples folder> <corpus folder>
set -euo pipefail
examples=$1
corpus=$2
mkdir -p "$corpus"
for capture in vtol.tlog mavlink-v2-3412-packets.bin GH-5.bin; do
    [ -f "$examples/$capture" ] || continue
    head -c 32768 "$examples/$capture" | split -b 1024 -a 3 - "$corpus/${capture%%.*}-"
done
