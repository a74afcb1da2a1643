"""Constructors that load a transformer package (the encoder, the
coreference plan and processor, a pipeline with coreference) while a signal
comes, another thread forks, another thread computes, or the interpreter
exits, at random moments; in a process of its own (run by
test_loading_interrupts.py):

    python -c "import loading_moments; loading_moments.main()" LAB CASES_JSON
    python -c "import loading_moments; loading_moments.exit_case()" LAB CONSTRUCTOR DELAY
    python -c "import loading_moments; loading_moments.interrupt_during_unpacking()" LAB
    python -c "import loading_moments; loading_moments.progress_while_loading()" LAB
    python -c "import loading_moments; loading_moments.second_init_while_loading()" LAB
    python -c "import loading_moments; loading_moments.interrupt_folders()" LAB CASES SEED

LAB is a folder made by make_lab(): a package whose model folder holds a
few hundred megabytes to unpack, a coreference bundle over it and a model
directory with it. CASES_JSON is a list of cases, each a dict with "kind"
("signal" or "fork"), "constructor" (a key of CONSTRUCTORS) and "at" (the
moment, as a share of an uninterrupted load measured first), and for
signals "sender" ("kill" from another thread, or "process" from a process
of its own; each reads the loading thread's CPU time right before) and "handler"
("keyboard": one that raises KeyboardInterrupt; "custom": one that raises
CustomError; "count": one that counts its calls), and "computing" when
another thread encodes meanwhile (without the lock). Prints one JSON line
per case, a signal's with its record (signal_record: when the signal went,
when the handler ran and where the main thread was then: "loading", or
"after the work" for a moment past the load; the main thread's CPU time at
each). exit_case() loads on a daemon
thread and ends the interpreter after DELAY seconds; the parent checks its
status. The last three run each
constructor once, at the moment the load unpacks (see each).
interrupt_folders() sends SIGINT at random moments while encoders load and
let go of packages of many folders (see there)."""

import glob
import json
import os
import pathlib
import signal
import sys
import threading
import time

import _lintara
from _lintara import CorefPlan, CorefProcessor, Pipeline, TransformerEncoder
from fixtures.package_variants import Blob, model_folder, stored_entries, write_zip
from fixtures.transformer_packages import SMALL_VOCABULARY
from signal_record import SignalRecord

WORDS = ["the", "cat", "sat"]


class CustomError(Exception):
    pass


def make_lab(folder, package, megabytes):
    """A package whose model folder holds `megabytes` MiB of zeros (deflated)
    and a sixteenth of that of random bytes (stored) to unpack, a
    coreference bundle over it and a model directory of "tokenize,coref"
    with that bundle; lab.json notes the size of the zeros."""
    from fixtures.bundle_writer import write_index
    from fixtures.coref_bundles import coref_model, write_coref
    from fixtures.example_models import fixture_models

    folder = pathlib.Path(folder)
    model = model_folder(package)
    write_zip(folder / "fast.pt2", stored_entries(package))
    # Many folders (half as many as a package may make), the same with an
    # entry that fails to unpack after them, and a name 16,000 folders deep.
    folders = [(f"{model}{i}/x", Blob.stored(b"x")) for i in range(512)]
    write_zip(folder / "folders.pt2", stored_entries(package) + folders)
    write_zip(folder / "folders-corrupt.pt2",
              stored_entries(package) + folders + [(f"{model}last", Blob.stored(b"x").but(crc=1))])
    write_zip(folder / "deep-corrupt.pt2",
              stored_entries(package) + [(model + "a/" * 16_000 + "x", Blob.stored(b"x").but(crc=1))])
    slow = write_zip(folder / "slow.pt2", stored_entries(package) + [
        (model + "bulk-random", Blob.stored(os.urandom((megabytes << 20) // 16))),
        (model + "bulk-zeros", Blob.deflated_zeros(megabytes << 20))])
    root = fixture_models().write_model_dir(folder / "models")
    en = root / "1.14.0" / "en"
    write_coref(en / "coref", *coref_model(seed=6), slow)
    write_index(root, "1.14.0", "en", [(kind, "default", kind) for kind in ("tokenize", "coref")])
    (folder / "lab.json").write_text(json.dumps({"bulk_bytes": megabytes << 20}))
    return folder


def load_cpu():
    """Prints the CPU time (JSON) of the quickest of two loads of the lab
    argv[1]'s package by TransformerEncoder."""
    path = pathlib.Path(sys.argv[1]) / "slow.pt2"
    spent = []
    for _ in range(2):
        start = time.thread_time()
        encoder = TransformerEncoder(path, SMALL_VOCABULARY)
        spent.append(time.thread_time() - start)
        del encoder
    print(json.dumps({"cpu": min(spent)}))


def calls(lab):
    """name -> (class, arguments, keyword arguments) of each constructor."""
    lab = pathlib.Path(lab)
    bundle = lab / "models" / "1.14.0" / "en" / "coref"
    return {
        "TransformerEncoder": (TransformerEncoder, (lab / "slow.pt2", SMALL_VOCABULARY), {}),
        "CorefPlan": (CorefPlan, (bundle,), {}),
        "CorefProcessor": (CorefProcessor, (bundle,), {}),
        "Pipeline": (Pipeline, ("en", "tokenize,coref"), {"model_dir": lab / "models"}),
    }


def constructors(lab):
    return {name: (lambda cls=cls, args=args, kwargs=kwargs: cls(*args, **kwargs))
            for name, (cls, args, kwargs) in calls(lab).items()}


def use(made):
    """Runs the made object once (it must work)."""
    if isinstance(made, TransformerEncoder):
        return len(made.encode(WORDS)) == len(WORDS)
    if isinstance(made, CorefPlan):
        return made.resolve(WORDS, [0, 0, 0]) is not None
    if isinstance(made, CorefProcessor):
        return made.predicts_zero_anaphora is not None
    return len(made("John saw Mary. She ran.").sentences) == 2


# The folders of encoders that a case keeps beside what it loads.
KEPT = set()


def left():
    return sorted(set(os.listdir(os.environ["TMPDIR"])) - KEPT)


def after(delay, action):
    thread = threading.Thread(target=lambda: (time.sleep(delay), action()))
    thread.start()
    return thread


def signal_case(make, case, seconds):
    """A load with the case's signal sent at its moment (a share of an
    uninterrupted load of `seconds`); the signal's record (signal_record),
    whether the exception came inside the load, and whether the object the
    load made (if any) works."""
    number = signal.SIGALRM if case["sender"] == "process" else (
        signal.SIGINT if case["handler"] == "keyboard" else signal.SIGUSR1)
    record = SignalRecord(number, case["handler"], CustomError)
    if case["sender"] == "process":
        record.start_sender()
    made = []
    record.phase("loading")
    try:
        if case["sender"] == "process":
            record.kill_from_process(case["at"] * seconds)
        else:
            record.kill_from_thread(case["at"] * seconds)
        made.append(make())
        record.wait_after()
    except (KeyboardInterrupt, CustomError):
        record.caught()
    record.finish()
    report = {"case": case, "took": seconds, "signal": record.report(),
              "in_load": record.raised is not None and not made}
    report["usable"] = use(made[0]) if made else None
    made.clear()
    report["left"] = left()
    return report


# Run in the child of a fork: a load of the package and a run, then the
# child's end; its status says whether both worked and left nothing.
def forked_child_checks(lab):
    try:
        encoder = TransformerEncoder(pathlib.Path(lab) / "slow.pt2", SMALL_VOCABULARY)
        ok = use(encoder)
        del encoder
        return 0 if ok else 3
    except BaseException:  # noqa: BLE001 - the status tells
        return 4


def fork_case(make, case, seconds, lab):
    children = []

    def fork():
        pid = os.fork()
        if pid == 0:
            os._exit(forked_child_checks(lab))
        children.append(pid)

    start = time.monotonic()
    forker = after(case["at"] * seconds, fork)
    made = make()
    report = {"case": case, "built": time.monotonic() - start}
    forker.join()
    _, status = os.waitpid(children[0], 0)
    report["child"] = os.waitstatus_to_exitcode(status)
    report["usable"] = use(made)
    del made
    report["left"] = left()
    return report


def computing(lab):
    """Starts a thread that encodes with an encoder of its own (each call
    lets the interpreter lock go) until the returned function is called,
    which also lets the encoder go."""
    before = set(os.listdir(os.environ["TMPDIR"]))
    held = [TransformerEncoder(pathlib.Path(lab) / "fast.pt2", SMALL_VOCABULARY)]
    KEPT.update(set(os.listdir(os.environ["TMPDIR"])) - before)
    stop = threading.Event()

    def encode():
        while not stop.is_set():
            held[0].encode(WORDS * 50)

    thread = threading.Thread(target=encode)
    thread.start()

    def end():
        stop.set()
        thread.join()
        held.clear()
        KEPT.clear()
    return end


def main():
    lab, cases = sys.argv[1], json.loads(sys.argv[2])
    makers = constructors(lab)
    seconds = {}
    for name in sorted({case["constructor"] for case in cases}):
        start = time.monotonic()
        made = makers[name]()
        seconds[name] = time.monotonic() - start
        del made
    for case in cases:
        make, took = makers[case["constructor"]], seconds[case["constructor"]]
        end = computing(lab) if case.get("computing") else None
        try:
            if case["kind"] == "signal":
                report = signal_case(make, case, took)
            else:
                report = fork_case(make, case, took, lab)
        finally:
            if end is not None:
                end()
        print(json.dumps(report), flush=True)


def exit_case():
    lab, name, delay = sys.argv[1], sys.argv[2], float(sys.argv[3])
    make = constructors(lab)[name]
    held = []
    threading.Thread(target=lambda: held.append(make()), daemon=True).start()
    time.sleep(delay)
    sys.exit(0)


# The bulk of the package, below a load's folder.
BULK = os.path.join("data", "aotinductor", "model", "bulk-zeros")


def wait_for_a_folder(seconds=60.0):
    """Waits until a load has made its folder, listing the temporary
    directory again and again (the load runs without the interpreter lock;
    it takes some tenths of a second on a quiet machine). Whether it came within `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if left():
            return True
    return False


def bulk_sizes(frame=None):
    """The sizes of the bulk of zeros in the loads' folders."""
    return [os.path.getsize(path) for path in glob.glob(os.path.join(os.environ["TMPDIR"], "*", BULK))]


def interrupt_during_unpacking():
    """For each constructor: SIGINT from a process of its own once the load
    is unpacking the bulk of zeros. Prints one JSON line each: the signal's
    record (the phase "loading" for the load, "releasing" for the del after
    it; the handler notes the sizes of the bulk then, bulk_sizes), the
    bulk's whole size and what is left."""
    bulk_bytes = json.loads((pathlib.Path(sys.argv[1]) / "lab.json").read_text())["bulk_bytes"]
    for name, make in constructors(sys.argv[1]).items():
        record = SignalRecord(signal.SIGINT, watch=bulk_sizes)
        # (Started, and so watching, before the load begins.)
        record.kill_from_process(0.0, when_exists=os.path.join(os.environ["TMPDIR"], "*", BULK))
        record.wait_watching()
        record.phase("loading")
        try:
            made = make()
            record.wait_after()  # a signal sent after the load raises here
            record.phase("releasing")
            del made
        except KeyboardInterrupt:
            record.caught()
        record.finish()
        print(json.dumps({"constructor": name, "signal": record.report(), "bulk_bytes": bulk_bytes,
                          "left": left()}), flush=True)


class TurnCounter:
    """Another thread that notes each of its turns (one a millisecond at
    most)."""

    def __init__(self):
        self.stamps, self.stop = [], threading.Event()
        # (A daemon: a child that fails ends rather than wait for it.)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            self.stamps.append(time.monotonic())
            time.sleep(0.001)

    def between(self, start, end):
        """Stops the thread; its turns between `start` and `end`."""
        self.stop.set()
        self.thread.join()
        return sum(start < stamp < end for stamp in self.stamps)


def progress_while_loading():
    """For each constructor: how often another thread ran during the middle
    four fifths of its load. Prints one JSON line each."""
    for name, make in constructors(sys.argv[1]).items():
        counter = TurnCounter()
        time.sleep(0.05)
        start = time.monotonic()
        made = make()
        end = time.monotonic()
        margin = (end - start) / 10
        runs = counter.between(start + margin, end - margin)
        del made
        print(json.dumps({"constructor": name, "seconds": end - start, "runs": runs, "left": left()}),
              flush=True)


def second_init_while_loading(attempts=8):
    """For each constructor: __init__ of one instance on another thread, and
    on the main thread as soon as that one has made its folder. A load
    takes some tenths of a second on a quiet machine, so the second
    __init__ may come after the first has returned: such an attempt is told apart ("after") and another
    made, up to `attempts`, until one comes during the load. Prints one JSON
    line each: every attempt's moments (from the first __init__'s start:
    the second __init__ called once the folder was seen, and returned, the
    first returned), what the second raised, what the first ended with, whether
    the object works and what is left."""
    for name, (cls, args, kwargs) in calls(sys.argv[1]).items():
        report = {"constructor": name, "attempts": []}
        for _ in range(attempts):
            instance = cls.__new__(cls)
            moments, first = {}, []

            def initialise():
                moments["start"] = time.monotonic()
                try:
                    instance.__init__(*args, **kwargs)
                    first.append("done")
                except BaseException as error:  # noqa: BLE001 - reported
                    first.append(repr(error))
                moments["first_returned"] = time.monotonic()

            thread = threading.Thread(target=initialise)
            thread.start()
            attempt = {"unpacking": wait_for_a_folder()}
            moments["called"] = time.monotonic()
            try:
                instance.__init__(*args, **kwargs)
                attempt["second"] = "done"
            except BaseException as error:  # noqa: BLE001 - reported
                attempt["second"] = f"{type(error).__name__}: {error}"
            moments["returned"] = time.monotonic()
            thread.join()
            attempt["first"] = first[0]
            attempt["moments"] = {key: round(value - moments["start"], 4) for key, value in moments.items()}
            # The first had returned before the second's call returned: the
            # second may have come after the load.
            attempt["after"] = moments["first_returned"] < moments["returned"]
            attempt["usable"] = use(instance)
            del instance
            attempt["left"] = left()
            report["attempts"].append(attempt)
            if not attempt["after"]:
                break
        print(json.dumps(report), flush=True)


FOLDER_PACKAGES = ["folders.pt2", "folders-corrupt.pt2", "deep-corrupt.pt2"]


def removed(record):
    """The last change of the temporary directory, on the record's clock: the
    end of the removal of a folder made there (the end of the statement that
    let go of its object cannot be told by Python code after it, where
    KeyboardInterrupt comes)."""
    return os.stat(os.environ["TMPDIR"]).st_mtime - record.wall


def interrupt_folders():
    """CASES encoders of the packages of many folders, each loaded (and, when
    it loads, let go of at once) while SIGINT comes, from a process of its
    own, at the middle of its load (one case of each package) or at a random
    moment (seeded by SEED) up to half again as long as its uninterrupted
    load and release, and another thread counts its turns. Prints one JSON
    line per case: the package, the moment, whether the load raised another
    error, the signal's record (phases "loading", "releasing" and
    signal_record.AFTER; the handler notes what the temporary directory
    holds when it runs), the end of the last removal of a folder, the other
    thread's turns while the load ran and what is left."""
    import random
    lab, count, seed = pathlib.Path(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(seed)

    def load_and_release(package, record=None):
        try:
            made = TransformerEncoder(lab / package, SMALL_VOCABULARY)
        except _lintara.TransformerError as error:
            return str(error)[-80:]
        if record is not None:
            record.mark("releasing")
            record.place = "releasing"
        del made
        return "loaded"

    took = {}
    for package in FOLDER_PACKAGES:
        start = time.monotonic()
        load_and_release(package)
        took[package] = time.monotonic() - start
    # One case of each package at the middle of its load, then random ones.
    cases = [(package, took[package] / 2) for package in FOLDER_PACKAGES]
    while len(cases) < count:
        package = rng.choice(FOLDER_PACKAGES)
        cases.append((package, rng.uniform(0, 1.5 * max(took[package], 0.05))))
    for package, moment in cases:
        report = {"package": package, "at": moment, "took": took[package]}
        record = SignalRecord(signal.SIGINT, watch=lambda frame: left())
        record.start_sender()
        counter = TurnCounter()
        record.phase("loading")
        start = end = time.monotonic()
        try:
            try:
                record.kill_from_process(moment)
                report["outcome"] = load_and_release(package, record)
            finally:
                end = time.monotonic()
            record.wait_after()
        except KeyboardInterrupt:
            record.caught()
        record.finish()
        report["signal"] = record.report()
        report["removed"] = removed(record)
        report["seconds"] = end - start
        report["turns_while_loading"] = counter.between(start, end)
        report["left"] = left()
        print(json.dumps(report), flush=True)
