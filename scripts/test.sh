#!/usr/bin/env bash
# Installs, builds and runs every test (C++ through ctest, then pytest).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
PY=${PYTHON:-python3}
scripts/install.sh
scripts/build.sh
# ctest runs as many test processes as there are cores: each runs with one
# ATen intra-op thread (tests of threads set their own counts), so that the
# processes do not fight over the cores. pytest, one process, likewise. The
# cores are counted before OMP_NUM_THREADS is set: GNU nproc honours it.
jobs=${JOBS:-$(scripts/cores.sh)}
export OMP_NUM_THREADS=1
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j "$jobs"
PYTHONPATH="$root/${BUILD_DIR:-build}/python:$root/tests${PYTHONPATH:+:$PYTHONPATH}" \
  "$PY" -m pytest -q tests/python
