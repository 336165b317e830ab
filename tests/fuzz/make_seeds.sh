#!/usr/bin/env bash
# Makes the generated seeds of tests/fuzz/seeds again: 1 KiB slices of the first 32 KiB of the
# captures that ship with node-mavlink, and a short capture of the simulated autopilot with the
# module and cloud messages built from its frames. The hand-written seeds are left as they are.
set -euo pipefail
cd "$(dirname "$0")/../.."
seeds=tests/fuzz/seeds
examples=node_modules/node-mavlink/examples
mkdir -p "$seeds/mavlink"
rm -f "$seeds"/mavlink/*
for capture in vtol.tlog mavlink-v2-3412-packets.bin GH-5.bin; do
    [ -f "$examples/$capture" ] || continue
    head -c 32768 "$examples/$capture" | split -b 1024 -a 3 - "$seeds/mavlink/${capture%%.*}-"
done
node tests/fuzz/make_seeds.js "$seeds"
