#!/usr/bin/env bash
# Installs what is needed, builds, and runs the product's main job.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install-deps.sh
scripts/build.sh "$top/build"
exec "$top/build/core/ostrel" -version
