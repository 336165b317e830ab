#!/usr/bin/env bash
# Fails when a C++ source differs from .clang-format. The generated MAVLink headers and the
# library sources the generator copies into them are left out.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' \
    | grep -v -e '^mavlink_sdk/mavlink/' -e '^tools/mavgen/c_library/' || true)
[ ${#files[@]} -eq 0 ] || clang-format --dry-run -Werror "${files[@]}"
