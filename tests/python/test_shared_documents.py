"""A document used from other threads while a computing call processes it:
every access raises RuntimeError "the document is in use by a call on
another thread" or gives what it gives on a quiet document, and nothing
crashes; and the other way round, reads in progress met by runs and writes. Each processor's process() (the MWT expander with a model that
expands every marked token, so that its run rebuilds the storage) runs on
one thread while others read the document (to_dict, a word's lemma, a
sentence's words, == and hash() of handles), write it (a word's lemma) and give it to a second call
of the same processor. Then each kind of read (the dictionary and text
forms, getters that build lists) is made to let the interpreter lock go in
its middle (collections inside it that sleep, spin or wait) while two
threads start runs and writes on the same document: each read gives the
document as it was before or after a whole run or write, never a mix. The
rounds are the thread fuzzer's (tests/fuzz/thread_fuzz.py), each in a
process of its own, which a crash fails instead of the test run."""

import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

FUZZ = Path(__file__).resolve().parents[1] / "fuzz"
sys.path.insert(0, str(FUZZ))

from fuzz_lab import write_lab  # noqa: E402
from thread_fuzz import READS, fixed_read_round  # noqa: E402

# target: size whose process() takes a few hundred milliseconds.
TARGETS = {"mwt-seq2seq": 3000, "mwt-dictionary": 3000, "mwt": 2500, "langid": 800,
           "tokenize": 1500, "pos": 8000, "lemma": 2000, "depparse": 1500, "ner": 5000,
           "sentiment": 4000, "constituency": 300, "morphseg": 3000, "coref": 400,
           "pipeline": 250}
THREADS = [
    {"accesses": ["Document.to_dict()", "Word.lemma", "len(Sentence.words)", "Word==",
                  "hash(Sentence)"], "start": 0.1, "seed": 1},
    {"accesses": ["Word.lemma="], "start": 0.2, "seed": 2},
    {"accesses": ["process(doc)"], "start": 0.3, "seed": 3},
]
ROUNDS = 3
ROUNDS_OF = {target: (target, n, THREADS) for target, n in TARGETS.items()}
# Seconds a process of ROUNDS rounds may take. The longest takes some 130 s
# on a quiet machine: its thread's last access, once the run is over, runs
# the whole pipeline over the run's document (some 40 s a round).
TIMEOUT = 600

# Faults the thread fuzzer found once documents in use refused other
# calls, each as its smallest round (one thread, its accesses from 30 ms
# into a pos run of some 300 ms): its accesses and the fault.
FOUND = {
    # A list of documents holding one in use: the refusal escaped from a
    # conversion where no exception may pass, and the process aborted
    # ("terminate called after throwing an instance of 'std::runtime_error'").
    "bulk_process_of_a_document_in_use": (["bulk_process([doc])"], "the process aborts"),
    "pipeline_list_of_a_document_in_use": (
        ["pipeline([doc])", "pipeline.bulk_process([doc])", "pipeline.process_many([doc])"],
        "the process aborts"),
}
for _name, (_accesses, _fault) in FOUND.items():
    ROUNDS_OF[_name] = ("pos", TARGETS["pos"], [{"accesses": _accesses, "start": 0.1, "seed": 4}])


# Reads met by runs and writes: each kind of read against a target in turn
# (the expanding MWT models first), at a tenth of the size above (runs of
# some tens of milliseconds, several in a round).
READ_TARGETS = ["mwt-seq2seq", "mwt-dictionary", "pos", "depparse", "ner", "constituency",
                "morphseg", "coref", "lemma", "sentiment", "pipeline"]
READ_ROUNDS = 3
READ_ROUNDS_OF = {
    f"reads/{reader}": fixed_read_round(
        reader, READ_TARGETS[i % len(READ_TARGETS)],
        min(300, max(1, TARGETS[READ_TARGETS[i % len(READ_TARGETS)]] // 10)), seed=100 * i)
    for i, reader in enumerate(READS)}


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    out = tmp_path_factory.mktemp("lab")
    models, package = write_lab(out)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OMP_NUM_THREADS="1")
    build = Path(sys.modules["_lintara"].__file__).resolve().parents[1]

    def run(name):
        if name in READ_ROUNDS_OF:
            rnd, rounds = READ_ROUNDS_OF[name], READ_ROUNDS
        else:
            target, n, threads = ROUNDS_OF[name]
            rnd, rounds = dict(index=0, target=target, n=n, threads=threads, seconds=0.3,
                               seed=0), ROUNDS
        program = (f"import thread_fuzz, sys; sys.exit(thread_fuzz.reproduce("
                   f"{rnd!r}, {str(build)!r}, {str(models)!r}, {str(package)!r}, "
                   f"rounds={rounds}))")
        return subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                              env=env, cwd=FUZZ, timeout=TIMEOUT)

    with ThreadPoolExecutor(3) as pool:
        futures = {name: pool.submit(run, name) for name in [*ROUNDS_OF, *READ_ROUNDS_OF]}
        yield futures
        for future in futures.values():
            future.cancel()


def assert_clean(done):
    assert done.returncode == 0, f"status {done.returncode}\n{done.stdout[-3000:]}\n" \
                                 f"{done.stderr[-3000:]}"


@pytest.mark.parametrize("target", list(TARGETS))
def test_a_document_in_use_raises_or_reads_and_never_crashes(outcomes, target):
    assert_clean(outcomes[target].result())


@pytest.mark.parametrize("name", list(FOUND))
def test_found_by_the_thread_fuzzer(outcomes, name):
    assert_clean(outcomes[name].result())


@pytest.mark.parametrize("name", list(READ_ROUNDS_OF))
def test_a_read_in_progress_gives_the_document_before_or_after_a_run(outcomes, name):
    assert_clean(outcomes[name].result())
