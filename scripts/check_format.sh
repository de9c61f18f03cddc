#!/usr/bin/env bash
# Fails, listing the files, when a tracked C or C++ file differs from what
# clang-format makes of it with the committed .clang-format.
#   bash scripts/check_format.sh
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "clang-format is not installed (Debian package clang-format)" >&2; exit 1; }
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
report=$(mktemp)
trap 'rm -f "$report"' EXIT
if ! clang-format --dry-run -Werror "${files[@]}" 2>"$report"; then
    grep -oE '^[^:]+:[0-9]+:[0-9]+: error' "$report" | cut -d: -f1 | sort -u | sed 's/^/needs clang-format: /' >&2
    echo "format check failed: run clang-format -i on the files above" >&2
    exit 1
fi
echo "format check: ${#files[@]} files as .clang-format has them"
