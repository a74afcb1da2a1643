"""Loads and removals, which run without the interpreter lock, in a process
of their own (run by test_unlocked_loads.py):

    python -c "import unlocked_loads; unlocked_loads.calls()" LAB
    python -c "import unlocked_loads; unlocked_loads.heartbeat()" LAB [BIG]
    python -c "import unlocked_loads; unlocked_loads.same_object()" LAB
    python -c "import unlocked_loads; unlocked_loads.crowd()" LAB SEED
    python -c "import unlocked_loads; unlocked_loads.fork_during_removal()" LAB ROUNDS SEED

LAB is a folder made by make_lab(); BIG a package of 256 MiB of constants.
Each prints JSON lines:

- calls(), with liblintara_lock_held_calls.so preloaded (it runs itself
  again so): for each load and removal of CASES, the file-system calls made
  from the module's code, or naming a path in LAB or the temporary
  directory, and the system loader's opening of the model library, with the
  lock held and without it;
- heartbeat(): for each load and removal of HEARTBEAT_CASES (and of BIG),
  while processes of its own write and flush large files beside the
  temporary directory, the longest that a thread which wakes every
  millisecond waited meanwhile, when that wait began, and the same
  thread's longest wait while the main thread slept as long;
- same_object(): for each loading constructor, what another thread's uses
  of the instance (a method, a property, a second __init__) gave while it
  loaded, and whether it works once loaded;
- crowd(): threads that load, use and let go of encoders, plans,
  processors and pipelines over one package (file and folder) at once,
  while another forks at random moments (the child loads and runs an
  encoder of its own) and a processor of a pipeline that another thread
  lets go of runs on: what each did, and the forks' statuses;
- fork_during_removal(): forks from another thread at random moments of
  the removal of an encoder's folder: what the child saw of it."""

import ctypes
import json
import os
import pathlib
import random
import shutil
import subprocess
import sys
import threading
import time
import zipfile

from package_loads import Heartbeat

WORDS = ["the", "cat", "sat"]
# The package's many folders: 400 files in 100 folders, beside the model's
# own files (beside flushed writes, their removal takes seconds).
FOLDERS, FILES_EACH = 100, 4


def make_lab(folder, package):
    """The package (package.pt2), the folder it unpacks to (folder-package),
    the package with FOLDERS folders of FILES_EACH files each (crowd.pt2),
    the same with a last entry that fails to unpack (crowd-corrupt.pt2), and
    a model directory whose coreference bundle holds crowd.pt2."""
    from fixtures.coref_bundles import coref_model, write_coref
    from fixtures.package_variants import Blob, model_folder, stored_entries, write_zip
    from lab_models import write_models

    folder = pathlib.Path(folder)
    shutil.copyfile(package, folder / "package.pt2")
    with zipfile.ZipFile(package) as archive:
        archive.extractall(folder / "folder-package")
    model = model_folder(package)
    many = [(f"{model}f{i}/x{j}", Blob.stored(b"x")) for i in range(FOLDERS) for j in range(FILES_EACH)]
    crowd = write_zip(folder / "crowd.pt2", stored_entries(package) + many)
    write_zip(folder / "crowd-corrupt.pt2",
              stored_entries(package) + many + [(f"{model}last", Blob.stored(b"x").but(crc=1))])
    root = write_models(folder / "models", package)
    write_coref(root / "crowd-coref", *coref_model(seed=6), crowd)
    return folder


def lab_paths(lab):
    lab = pathlib.Path(lab)
    root = lab / "models"
    en = root / "1.14.0" / "en"
    return {"lab": lab, "models": root, "coref": en / "coref", "crowd-coref": root / "crowd-coref",
            "pos": en / "pos", "morphseg": en / "morphseg", "charlm": root / "charlm"}


def loads(lab):
    """name -> a function that loads it; the objects of the classes whose
    destruction may remove a package's folder are let go of with `del` in
    calls() and heartbeat()."""
    import _lintara as L
    from fixtures.transformer_packages import SMALL_VOCABULARY

    paths = lab_paths(lab)

    class Encoder(L.TransformerEncoder):
        pass

    class Coref(L.CorefProcessor):
        pass

    def outlived():
        # The pipeline goes as the statement ends; its processor stays.
        return L.Pipeline("en", "tokenize,coref", model_dir=paths["models"]).processors[1]

    return {
        "an encoder of a package file": lambda: L.TransformerEncoder(paths["lab"] / "crowd.pt2",
                                                                      SMALL_VOCABULARY),
        "an encoder of a folder package": lambda: L.TransformerEncoder(paths["lab"] / "folder-package",
                                                                        SMALL_VOCABULARY),
        "a coreference plan": lambda: L.CorefPlan(paths["crowd-coref"]),
        "a coreference processor": lambda: L.CorefProcessor(paths["crowd-coref"]),
        "a pipeline with coreference": lambda: L.Pipeline("en", "tokenize,coref", model_dir=paths["models"]),
        "a processor that outlives its pipeline": outlived,
        "a Python subclass of the encoder": lambda: Encoder(paths["lab"] / "crowd.pt2", SMALL_VOCABULARY),
        "a Python subclass of a processor": lambda: Coref(paths["crowd-coref"]),
        "a load that fails and removes its folder": lambda: L.TransformerEncoder(
            paths["lab"] / "crowd-corrupt.pt2", SMALL_VOCABULARY),
        # Loads alone: these objects own no package.
        "a model bundle": lambda: L.ModelBundle(paths["coref"]),
        "a character language model": lambda: L.CharLMPlan(paths["charlm"]),
        "a morpheme segmenter": lambda: L.MorphSegPlan(paths["morphseg"]),
        "a tagger": lambda: L.POSProcessor(paths["pos"]),
    }


# The loads whose objects calls() and heartbeat() let go of in a removal.
OWN_PACKAGES = ("an encoder", "a coreference", "a pipeline", "a processor that", "a Python subclass")


def left():
    return sorted(os.listdir(os.environ["TMPDIR"]))


# -- the calls made with the lock held ------------------------------------------------------

PROBE = "liblintara_lock_held_calls.so"


def probe():
    """The preloaded library's functions."""
    library = ctypes.CDLL(None)
    library.lock_held_calls_start.argtypes = [ctypes.c_char_p]
    library.lock_held_calls_count.restype = ctypes.c_long
    library.lock_held_calls_report.argtypes = [ctypes.c_char_p, ctypes.c_int]
    return library


def watched(library, prefix, action):
    """Runs action() while the library notes calls; the outcome ("done" or
    the error's class), the calls with the lock held and without it, and
    the library's report."""
    if library.lock_held_calls_start(prefix.encode()) <= 0:
        raise RuntimeError("the module or PyGILState_Check was not found")
    try:
        outcome = "done"
        try:
            action()
        except Exception as error:  # noqa: BLE001 - reported
            outcome = type(error).__name__
    finally:
        library.lock_held_calls_stop()
    report = ctypes.create_string_buffer(1 << 16)
    library.lock_held_calls_report(report, len(report))
    return {"outcome": outcome, "held": library.lock_held_calls_count(1),
            "released": library.lock_held_calls_count(0), "report": report.value.decode().splitlines()}


def calls():
    """One JSON line per load of loads() and per removal (the `del` of what
    the load made, where that owns a package): the outcome and the calls
    noted with the lock held and without it (the calls named by path count
    below the common folder of LAB and the temporary directory)."""
    from failing_allocations import library_path
    if PROBE not in os.environ.get("LD_PRELOAD", ""):
        env = dict(os.environ, LD_PRELOAD=f"{library_path().with_name(PROBE)} {os.environ.get('LD_PRELOAD', '')}")
        os.execve(sys.executable, [sys.executable, "-c", "import unlocked_loads; unlocked_loads.calls()",
                                   *sys.argv[1:]], env)
    lab = sys.argv[1]
    import _lintara  # noqa: F401 - loaded before the library looks for it
    library = probe()
    prefix = os.path.commonpath([os.path.realpath(lab), os.path.realpath(os.environ["TMPDIR"])])
    for name, load in loads(lab).items():
        made = []
        line = {"case": name, "phase": "load", **watched(library, prefix, lambda: made.append(load()))}
        print(json.dumps(line), flush=True)
        if made and name.startswith(OWN_PACKAGES):
            line = {"case": name, "phase": "removal", **watched(library, prefix, made.clear)}
            print(json.dumps(line), flush=True)
        made.clear()
        print(json.dumps({"case": name, "phase": "end", "left": left()}), flush=True)


# -- a heartbeat beside a busy disk ----------------------------------------------------------

# A writer: writes and flushes files of 16 MiB in the folder given, one
# after another, until killed.
WRITER = """
import os, sys
block = b"w" * (4 << 20)
path = os.path.join(sys.argv[1], f"writer-{os.getpid()}")
while True:
    with open(path, "wb") as out:
        for _ in range(4):
            out.write(block)
        out.flush()
        os.fsync(out.fileno())
    os.unlink(path)
"""


def beside_heartbeat(action):
    """action() beside a Heartbeat: (the seconds it took, the longest wait,
    when that began in seconds from the action's start)."""
    heartbeat = Heartbeat()
    heartbeat.start()
    time.sleep(0.01)
    start = time.monotonic()
    action()
    seconds = time.monotonic() - start
    heartbeat.stop()
    return seconds, heartbeat.longest, heartbeat.began - start


HEARTBEAT_CASES = ("an encoder of a package file", "a coreference plan", "a pipeline with coreference",
                   "a load that fails and removes its folder")


def heartbeat(repeats=2):
    """Two processes write and flush files beside the temporary directory
    meanwhile. For each load of HEARTBEAT_CASES (and of BIG, a package of
    256 MiB of constants, when given), `repeats` times, and for each removal
    of what it made: one JSON line with the case, the phase ("load" or
    "removal"), the seconds it took, the heartbeat's longest wait and when
    that began (seconds into the load or removal), and the heartbeat's
    longest wait while the main thread slept as long (a second at the most)
    right after ("asleep")."""
    import _lintara as L
    from fixtures.transformer_packages import SMALL_VOCABULARY

    lab = sys.argv[1]
    cases = {name: load for name, load in loads(lab).items() if name in HEARTBEAT_CASES}
    if len(sys.argv) > 2:
        cases["an encoder of 256 MiB of constants"] = lambda: L.TransformerEncoder(sys.argv[2], SMALL_VOCABULARY)
    scratch = pathlib.Path(os.environ["TMPDIR"]).parent
    writers = [subprocess.Popen([sys.executable, "-c", WRITER, str(scratch)]) for _ in range(2)]
    try:
        time.sleep(1.0)  # the writers' first flush under way
        for name, load in cases.items():
            for _ in range(repeats):
                made = []

                def attempt():
                    try:
                        made.append(load())
                    except L.TransformerError:
                        pass

                for phase, action in (("load", attempt), ("removal", made.clear)):
                    if phase == "removal" and not made:
                        continue
                    seconds, longest, began = beside_heartbeat(action)
                    _, asleep, _ = beside_heartbeat(lambda: time.sleep(min(seconds, 1.0)))
                    print(json.dumps({"case": name, "phase": phase, "seconds": seconds, "longest": longest,
                                      "began": began, "asleep": asleep, "left": left()}), flush=True)
    finally:
        for writer in writers:
            writer.kill()
            writer.wait()
        for path in scratch.glob("writer-*"):
            path.unlink()


# -- the doors the lock kept shut ------------------------------------------------------------

def constructors(lab):
    """name -> (class, arguments) of the constructors that load a package."""
    import _lintara as L
    from fixtures.transformer_packages import SMALL_VOCABULARY
    paths = lab_paths(lab)
    return {
        "TransformerEncoder": (L.TransformerEncoder, (paths["lab"] / "crowd.pt2", SMALL_VOCABULARY), {}),
        "CorefPlan": (L.CorefPlan, (paths["crowd-coref"],), {}),
        "CorefProcessor": (L.CorefProcessor, (paths["crowd-coref"],), {}),
        "Pipeline": (L.Pipeline, ("en", "tokenize,coref"), {"model_dir": paths["models"]}),
    }


def uses(instance):
    """name -> a use of the instance from Python: a method, a property."""
    import _lintara as L
    if isinstance(instance, L.TransformerEncoder):
        return {"method": lambda: instance.encode(WORDS), "property": lambda: instance.model_path}
    if isinstance(instance, L.CorefPlan):
        return {"method": lambda: instance.resolve(WORDS, [0, 0, 0]), "property": lambda: instance.bundle}
    if isinstance(instance, L.Processor):
        return {"method": lambda: instance.bulk_process([]), "property": lambda: instance.bundle_path}
    return {"method": lambda: instance("John saw Mary."), "property": lambda: instance.processors}


def outcome(call):
    try:
        call()
        return "ok"
    except Exception as raised:  # noqa: BLE001 - reported
        return f"{type(raised).__name__}: {str(raised).splitlines()[0][:120]}"


def same_object(attempts=5):
    """For each constructor of constructors(): __init__ of one instance on
    another thread; once its folder is made, every use of uses() and a
    second __init__ on the main thread, while the load runs (the load is
    over when its thread has returned: such a use is told as "after", and
    another instance tried, up to `attempts`, until one use came during the
    load). One JSON line each, for the last attempt: the outcomes, whether
    each came after the load, whether the load completed and the object
    works, and what is left."""
    import warnings
    lab = sys.argv[1]
    for name, (cls, args, kwargs) in constructors(lab).items():
        for _ in range(attempts):
            instance = cls.__new__(cls)
            first = []
            thread = threading.Thread(
                target=lambda: first.append(outcome(lambda: instance.__init__(*args, **kwargs))))
            thread.start()
            while not left() and thread.is_alive():
                time.sleep(0.0005)
            report = {"constructor": name, "uses": {}}
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                for use, call in [*uses(instance).items(),
                                  ("__init__", lambda: instance.__init__(*args, **kwargs))]:
                    result = outcome(call)
                    report["uses"][use] = {"outcome": result, "after": not thread.is_alive()}
            thread.join()
            report["first"] = first[0]
            report["works"] = all(outcome(call) == "ok" for call in uses(instance).values())
            del instance
            report["left"] = left()
            if not all(use["after"] for use in report["uses"].values()):
                break
        print(json.dumps(report), flush=True)


def crowd(rounds=30):
    """Four threads that each load, use and let go of `rounds` objects over
    one package (an encoder of the package file, one of its folder, a
    coreference plan, processor and pipeline, a pipeline's processor that
    outlives it) in a random order (seeded by SEED), while a thread runs a
    pipeline's processors on documents and the main thread lets go of that
    pipeline and makes others (`rounds` of them), and a thread forks at
    random moments (the child loads an encoder, runs it and ends). (Each
    load of a package file keeps a copy of its model library mapped until
    the process ends, and the system loader slows with thousands.) One JSON
    line with each thread's count of uses and its errors (a use that gives
    other rows among them), the forks' exit statuses and what is left."""
    import _lintara as L
    from fixtures.transformer_packages import SMALL_VOCABULARY
    lab, seed = sys.argv[1], int(sys.argv[2])
    paths = lab_paths(lab)
    package, folder = paths["lab"] / "package.pt2", paths["lab"] / "folder-package"
    expected = L.TransformerEncoder(package, SMALL_VOCABULARY).encode(WORDS)
    loading = threading.Barrier(5)
    loaded = threading.Event()
    errors, counts, statuses = [], {}, []

    def check(made):
        if isinstance(made, L.TransformerEncoder):
            return made.encode(WORDS) == expected
        if isinstance(made, L.CorefPlan):
            return made.resolve(WORDS, [0, 0, 0]) is not None
        if isinstance(made, L.Processor):
            return made.predicts_singletons is not None
        return len(made("John saw Mary. She ran.").sentences) == 2

    makers = [
        lambda: L.TransformerEncoder(package, SMALL_VOCABULARY),
        lambda: L.TransformerEncoder(folder, SMALL_VOCABULARY),
        lambda: L.CorefPlan(paths["coref"]),
        lambda: L.CorefProcessor(paths["coref"]),
        lambda: L.Pipeline("en", "tokenize,coref", model_dir=paths["models"]),
        lambda: L.Pipeline("en", "tokenize,coref", model_dir=paths["models"]).processors[1],
    ]

    def loader(index):
        rng = random.Random(seed * 10 + index)
        done = 0
        loading.wait()
        for _ in range(rounds):
            try:
                made = rng.choice(makers)()
                if not check(made):
                    errors.append(f"loader {index}: other rows")
                del made
                done += 1
            except Exception as error:  # noqa: BLE001 - reported
                errors.append(f"loader {index}: {type(error).__name__}: {error}")
        counts[f"loader {index}"] = done

    def fork_child():
        try:
            encoder = L.TransformerEncoder(package, SMALL_VOCABULARY)
            status = 0 if encoder.encode(WORDS) == expected else 3
            del encoder
            return status
        except BaseException:  # noqa: BLE001 - the status tells
            return 4

    def forker():
        rng = random.Random(seed)
        while not loaded.wait(rng.uniform(0.0, 0.1)):
            pid = os.fork()
            if pid == 0:
                os._exit(fork_child())
            statuses.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))

    # The runner's processors outlive the pipelines let go of on the main
    # thread.
    held = {"pipeline": L.Pipeline("en", "tokenize,coref", model_dir=paths["models"])}
    held["tokenizer"], held["coref"] = held["pipeline"].processors

    def runner():
        done = 0
        while not loaded.is_set():
            try:
                held["coref"](held["tokenizer"](L.Document("John saw Mary. She ran.")))
                done += 1
            except Exception as error:  # noqa: BLE001 - reported
                errors.append(f"runner: {type(error).__name__}: {error}")
        counts["runner"] = done

    loaders = [threading.Thread(target=loader, args=(i,)) for i in range(4)]
    others = [threading.Thread(target=forker), threading.Thread(target=runner)]
    for thread in loaders + others:
        thread.start()
    loading.wait()
    for _ in range(rounds):
        held["pipeline"] = L.Pipeline("en", "tokenize,coref", model_dir=paths["models"])
    counts["main"] = rounds
    for thread in loaders:
        thread.join()
    loaded.set()
    for thread in others:
        thread.join()
    held.clear()
    print(json.dumps({"counts": counts, "errors": errors[:20], "forks": statuses, "left": left()}), flush=True)


def entries_below(folder):
    return sum(len(names) + len(folders) for _, folders, names in os.walk(folder))


def fork_during_removal():
    """ROUNDS encoders of crowd.pt2, each let go of with `del` while another
    thread forks at a random moment (seeded by SEED) from the del's start to
    a fifth past its uninterrupted length (measured first); the child counts
    what is left of the encoder's folder and ends. One JSON line each: the
    moment of the fork's call and the del's start and end (seconds from the
    del's start), and what the child saw (the entries below the folder; 0
    when it was gone) beside the whole folder's count."""
    import _lintara as L
    from fixtures.transformer_packages import SMALL_VOCABULARY
    lab, rounds, seed = pathlib.Path(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(seed)
    encoder = L.TransformerEncoder(lab / "crowd.pt2", SMALL_VOCABULARY)
    [name] = left()
    whole = entries_below(os.path.join(os.environ["TMPDIR"], name))
    start = time.monotonic()
    del encoder
    took = time.monotonic() - start
    for _ in range(rounds):
        encoder = L.TransformerEncoder(lab / "crowd.pt2", SMALL_VOCABULARY)
        [name] = left()
        folder = os.path.join(os.environ["TMPDIR"], name)
        report = {"whole": whole}
        read_end, write_end = os.pipe()

        def fork(delay=rng.uniform(0, 1.2 * took)):
            time.sleep(delay)
            report["fork"] = time.monotonic() - report["start"]
            pid = os.fork()
            if pid == 0:
                os.write(write_end, str(entries_below(folder) if os.path.isdir(folder) else 0).encode())
                os._exit(0)
            os.waitpid(pid, 0)

        forker = threading.Thread(target=fork)
        report["start"] = time.monotonic()
        forker.start()
        del encoder
        report["end"] = time.monotonic() - report["start"]
        forker.join()
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            report["seen"] = int(pipe.read())
        report["start"] = 0.0
        print(json.dumps(report), flush=True)
