#!/usr/bin/env bash
# Fails when a C or C++ file of the project differs from what the formatter
# makes of it (.clang-format at the top).  With --fix, formats them in place.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
fmt=${CLANG_FORMAT:-clang-format}
mode=(--dry-run --Werror)
[ "${1:-}" = "--fix" ] && mode=(-i)
git ls-files -- '*.c' '*.cpp' '*.h' | xargs -r -n 50 "$fmt" --style=file "${mode[@]}"
echo "format: ok"
