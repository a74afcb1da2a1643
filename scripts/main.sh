#!/usr/bin/env bash
# Installs, builds and runs the main job: writes a small model directory (one
# hand-set "tokenize" bundle) and tokenizes the sample text with it, printing
# CoNLL-U.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
PY=${PYTHON:-python3}
scripts/install.sh
scripts/build.sh
models=$(mktemp -d)
trap 'rm -rf "$models"' EXIT
"$PY" examples/tokenizer_model.py "$models"
"${BUILD_DIR:-build}/examples/lintara_example" "$models" examples/sample.txt
