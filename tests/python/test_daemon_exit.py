"""The interpreter's exit while daemon threads are inside computing calls:
the process leaves with status 0 and no "terminate called", whatever the
threads compute (a pipeline run, a processor's bulk run, a plan's and a
tokenizer's call, coreference) and however the main thread ends (the end
of the program, sys.exit). Each program runs several
times, in processes of their own."""

import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from lab_models import write_models
from test_coref import encoder_package

PROGRAM = """
import sys, threading, time
from lab_models import distinct_words, open_lab, text, words
lab = open_lab(sys.argv[1], sys.argv[2])
calls = [
    lambda: lab["pipeline"]([text(2)] * 400),
    lambda: lab["processors"]["pos"].bulk_process([lab["prerequisites"]["pos"](text(2))] * 3000),
    lambda: lab["charlm"].encode(words(20000)),
    lambda: lab["wordpiece"].encode(distinct_words(20000)),
    lambda: lab["coref"].resolve(words(3000), [i // 7 for i in range(len(words(3000)))]),
]
started = threading.Barrier(len(calls) + 1)

def compute(call):
    started.wait()
    while True:
        call()

for call in calls:
    threading.Thread(target=compute, args=(call,), daemon=True).start()
started.wait()
time.sleep(float(sys.argv[3]))
{ending}
"""
ENDINGS = {"end": "", "sys.exit": "sys.exit(0)"}
RUNS = 3


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    package = encoder_package()
    models = write_models(tmp_path_factory.mktemp("models"), package)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OMP_NUM_THREADS="1")

    def run(ending, wait):
        return subprocess.run(
            [sys.executable, "-c", PROGRAM.replace("{ending}", ENDINGS[ending]), str(models),
             str(package), str(wait)], capture_output=True, text=True, env=env, timeout=120)

    with ThreadPoolExecutor(3) as pool:
        futures = {ending: [pool.submit(run, ending, 0.05 + 0.15 * i) for i in range(RUNS)]
                   for ending in ENDINGS}
        yield futures
        for runs in futures.values():
            for future in runs:
                future.cancel()


@pytest.mark.parametrize("ending", list(ENDINGS))
def test_exit_with_daemon_threads_computing_is_clean(outcomes, ending):
    for future in outcomes[ending]:
        done = future.result()
        assert "terminate called" not in done.stderr, done.stderr[-2000:]
        assert done.returncode == 0, f"status {done.returncode}: {done.stderr[-2000:]}"
