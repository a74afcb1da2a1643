"""A document used from other threads while a computing call processes it:
every access raises RuntimeError "the document is in use by a call on
another thread" or gives what it gives on a quiet document, and nothing
crashes. Each processor's process() (the MWT expander with a model that
expands every marked token, so that its run rebuilds the storage) runs on
one thread while others read the document (to_dict, a word's lemma, a
sentence's words), write it (a word's lemma) and give it to a second call
of the same processor. The rounds are the thread fuzzer's
(tests/fuzz/thread_fuzz.py), each in a process of its own, which a crash
fails instead of the test run."""

import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

FUZZ = Path(__file__).resolve().parents[1] / "fuzz"
sys.path.insert(0, str(FUZZ))

from fuzz_lab import write_lab  # noqa: E402

# target: size whose process() takes a few hundred milliseconds.
TARGETS = {"mwt-seq2seq": 3000, "mwt-dictionary": 3000, "mwt": 2500, "langid": 800,
           "tokenize": 1500, "pos": 8000, "lemma": 2000, "depparse": 1500, "ner": 5000,
           "sentiment": 4000, "constituency": 300, "morphseg": 3000, "coref": 400,
           "pipeline": 250}
THREADS = [
    {"accesses": ["Document.to_dict()", "Word.lemma", "len(Sentence.words)"], "start": 0.1,
     "seed": 1},
    {"accesses": ["Word.lemma="], "start": 0.2, "seed": 2},
    {"accesses": ["process(doc)"], "start": 0.3, "seed": 3},
]
ROUNDS = 3


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    out = tmp_path_factory.mktemp("lab")
    models, package = write_lab(out)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OMP_NUM_THREADS="1")
    build = Path(sys.modules["_lintara"].__file__).resolve().parents[1]

    def run(target):
        program = (f"import thread_fuzz, sys; sys.exit(thread_fuzz.reproduce("
                   f"dict(index=0, target={target!r}, n={TARGETS[target]}, threads={THREADS!r}, "
                   f"seconds=0.3, seed=0), {str(build)!r}, {str(models)!r}, {str(package)!r}, "
                   f"rounds={ROUNDS}))")
        return subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                              env=env, cwd=FUZZ, timeout=300)

    with ThreadPoolExecutor(3) as pool:
        futures = {target: pool.submit(run, target) for target in TARGETS}
        yield futures
        for future in futures.values():
            future.cancel()


@pytest.mark.parametrize("target", list(TARGETS))
def test_a_document_in_use_raises_or_reads_and_never_crashes(outcomes, target):
    done = outcomes[target].result()
    assert done.returncode == 0, f"status {done.returncode}\n{done.stdout[-3000:]}\n" \
                                 f"{done.stderr[-3000:]}"
