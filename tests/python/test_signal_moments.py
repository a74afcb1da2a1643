"""A signal at any moment of a computing call reaches the caller: a handler
that raises ends the call with its exception within a second of the signal,
whether the signal came while the arguments were converted, before the
call's first look for signals, between looks or in its last stretch (then
the exception comes in as the call returns); a handler that returns lets the
call finish with its full result. Each entry point runs in a process of its
own (signal_moments.py) over the main job's models."""

import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from fixtures.example_models import write_example_model_dir
from signal_moments import AFTER, CASES


@pytest.fixture(scope="module")
def reports(tmp_path_factory):
    models = write_example_model_dir(tmp_path_factory.mktemp("models"))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OMP_NUM_THREADS="1")

    def run(case):
        return subprocess.run(
            [sys.executable, "-c", "import signal_moments; signal_moments.main()",
             str(models), case], capture_output=True, text=True, env=env, timeout=600)

    with ThreadPoolExecutor(3) as pool:
        futures = {case: pool.submit(run, case) for case in CASES}
        yield futures
        for future in futures.values():
            future.cancel()


@pytest.mark.parametrize("case", list(CASES))
def test_a_signal_at_any_moment_reaches_the_caller(reports, case):
    done = reports[case].result()
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.splitlines()[-1])
    for row in report["rows"]:
        if row["raising"]:
            assert row["latency"] is not None, (report["length"], row)
            assert row["latency"] < AFTER, (report["length"], row)
        else:
            assert row["full_result"] and row["runs"] == 1, (report["length"], row)
