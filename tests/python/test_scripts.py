"""The scripts count the cores they may use whatever ATen's thread variables
say: the test scripts set OMP_NUM_THREADS=1, which GNU nproc honours."""

import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.mark.parametrize("variables", [{}, {"OMP_NUM_THREADS": "1"},
                                       {"OMP_NUM_THREADS": "1", "OMP_THREAD_LIMIT": "1"}])
def test_cores_ignore_the_thread_variables(variables):
    env = dict(os.environ, **variables)
    out = subprocess.run([str(ROOT / "scripts" / "cores.sh")], env=env, capture_output=True,
                         text=True, check=True).stdout
    assert int(out) == len(os.sched_getaffinity(0))
