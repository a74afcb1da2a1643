#!/usr/bin/env bash
# Installs, builds and runs the main job: writes the small fixture model
# directory (langid, tokenize, mwt, pos, lemma, depparse, ner, sentiment,
# constituency, morphseg and coref bundles; coreference's small transformer
# package is compiled first, half a minute on a quiet machine) and runs every
# processor over the sample text from Python, printing CoNLL-U (the language,
# sentiment classes and coreference chains, which CoNLL-U does not carry, go
# to standard error).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
PY=${PYTHON:-python3}
# Standard output carries the CoNLL-U alone (scripts/main.sh > out.conllu):
# what the install, the build and the model writer print goes to standard error.
scripts/install.sh >&2
BUILD_TARGETS=_lintara scripts/build.sh >&2  # the module alone, no test binaries
models=$(mktemp -d)
trap 'rm -rf "$models"' EXIT
"$PY" examples/fixture_models.py "$models" >&2
PYTHONPATH="$root/${BUILD_DIR:-build}/python" \
  "$PY" examples/main_job.py "$models" examples/sample.txt en \
  langid,tokenize,mwt,pos,lemma,depparse,ner,sentiment,constituency,morphseg,coref
