#!/usr/bin/env bash
# Installs, builds and runs every test (C++ through ctest, then pytest).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
PY=${PYTHON:-python3}
scripts/install.sh
scripts/build.sh
# ctest runs many test processes at once: keep each to few ATen threads.
OMP_NUM_THREADS=${OMP_NUM_THREADS:-2} ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j "${JOBS:-$(nproc)}"
PYTHONPATH="$root/${BUILD_DIR:-build}/python:$root/tests${PYTHONPATH:+:$PYTHONPATH}" \
  "$PY" -m pytest -q tests/python
