#!/usr/bin/env bash
# Installs, builds and runs the main job: writes the small fixture model
# directory (tokenize, mwt, pos, lemma, depparse, ner, sentiment and
# constituency bundles) and runs the default pipeline with the NER tagger, the
# sentiment classifier and the constituency parser after it from Python over
# the sample text, printing CoNLL-U.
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
  "$PY" examples/main_job.py "$models" examples/sample.txt en tokenize,mwt,pos,lemma,depparse,ner,sentiment,constituency
