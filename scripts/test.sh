#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite:
# first the full suite on a warnings-as-errors build, then the unit tests
# again on a sanitizer (ASan + UBSan) build.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install-deps.sh
jobs=$(nproc)

scripts/build.sh "$top/build" -DOSTREL_WERROR=ON
(cd build && ctest --output-on-failure -j"$jobs" --timeout 900)

scripts/build.sh "$top/build-asan" -DOSTREL_WERROR=ON -DOSTREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j"$jobs" -L 'unit|guestfuzz' --timeout 900)
