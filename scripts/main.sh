#!/usr/bin/env bash
# Installs, builds and runs the main job over the sample text.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install.sh
scripts/build.sh
"${BUILD_DIR:-build}/examples/lintara_example" examples/sample.txt
