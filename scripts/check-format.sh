#!/usr/bin/env bash
# Fails when a C++ source differs from .clang-format. Generated MAVLink headers are left out.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' \
    | grep -v '^mavlink_sdk/mavlink/' || true)
[ ${#files[@]} -eq 0 ] || clang-format --dry-run -Werror "${files[@]}"
