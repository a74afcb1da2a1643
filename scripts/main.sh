#!/usr/bin/env bash
# Installs, builds and runs the main job: writes the small fixture model
# directory (langid, tokenize, mwt, pos, lemma, depparse, ner, sentiment,
# constituency, morphseg and coref bundles; coreference's small transformer
# package is compiled first, some 40 seconds) and runs every processor over the
# sample text from Python, printing CoNLL-U (the language, sentiment classes
# and coreference chains, which CoNLL-U does not carry, go to standard error).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
PY=${PYTHON:-python3}
scripts/install.sh
BUILD_TARGETS=_lintara scripts/build.sh  # the module alone, no test binaries
models=$(mktemp -d)
trap 'rm -rf "$models"' EXIT
"$PY" examples/fixture_models.py "$models"
PYTHONPATH="$root/${BUILD_DIR:-build}/python" \
  "$PY" examples/main_job.py "$models" examples/sample.txt en \
  langid,tokenize,mwt,pos,lemma,depparse,ner,sentiment,constituency,morphseg,coref
