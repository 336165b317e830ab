#!/usr/bin/env python3
"""Copies generated MAVLink headers without our own additions to the library.

Usage: python3 tools/mavgen/without_additions.py HEADERS_DIR OUTPUT_DIR

Every line from "// zk addition begin" to "// zk addition end" (both included) is left out, so
the copy offers only what other MAVLink libraries offer too, and code that uses an addition
without its guard (MAVLINK_HAVE_BUFFER_PARSER, ...) does not build against it. OUTPUT_DIR is
replaced. Fails on unpaired markers, and when there are none at all: a renamed marker would
otherwise make the copy the same as the original.
"""

import os
import shutil
import sys

BEGIN = "// zk addition begin"
END = "// zk addition end"


class StripError(Exception):
    pass


def strip(text, name):
    kept = []
    inside = False
    blocks = 0
    for number, line in enumerate(text.splitlines(keepends=True), 1):
        if line.startswith(BEGIN):
            if inside:
                raise StripError("%s:%d: addition begins inside another" % (name, number))
            inside = True
            blocks += 1
        elif line.startswith(END):
            if not inside:
                raise StripError("%s:%d: addition ends without a beginning" % (name, number))
            inside = False
        elif not inside:
            kept.append(line)
    if inside:
        raise StripError("%s: addition without an end" % name)
    return "".join(kept), blocks


def copy_without_additions(headers_dir, output_dir):
    if not os.path.isfile(os.path.join(headers_dir, "mavlink_helpers.h")):
        raise StripError("%s holds no generated MAVLink headers" % headers_dir)
    shutil.rmtree(output_dir, ignore_errors=True)
    blocks = 0
    for folder, _, files in os.walk(headers_dir):
        target = os.path.join(output_dir, os.path.relpath(folder, headers_dir))
        os.makedirs(target, exist_ok=True)
        for f in files:
            source = os.path.join(folder, f)
            with open(source) as src:
                text, found = strip(src.read(), source)
            blocks += found
            with open(os.path.join(target, f), "w", newline="\n") as out:
                out.write(text)
    if blocks == 0:
        raise StripError("no additions marked in %s" % headers_dir)
    return blocks


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: %s HEADERS_DIR OUTPUT_DIR\n" % argv[0])
        return 2
    try:
        blocks = copy_without_additions(argv[1], argv[2])
    except (StripError, OSError, UnicodeDecodeError) as e:
        sys.stderr.write("without_additions: %s\n" % e)
        return 1
    print("%s: MAVLink headers without our %d additions" % (argv[2], blocks))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
