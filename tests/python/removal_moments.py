"""Letting go of an encoder whose package unpacked into a thousand folders,
while another thread counts its turns, a signal comes, another thread
forks, or the interpreter exits; in a process of its own (run by
test_folder_removal.py):

    python -c "import removal_moments; removal_moments.turns()" LAB [SWITCH_INTERVAL]
    python -c "import removal_moments; removal_moments.main()" LAB CASES_JSON
    python -c "import removal_moments; removal_moments.exit_case()" LAB DELAY

LAB is a folder made by make_lab(). CASES_JSON is a list of cases, each a
dict with "kind" ("signal", "fork" or "load_signal") and "at" (the moment,
as a share of an uninterrupted release, or load, measured first). Prints one
JSON line per case. exit_case() lets go of an encoder on a daemon thread
and ends the interpreter after DELAY seconds; the parent checks its status."""

import json
import os
import pathlib
import signal
import sys
import threading
import time

from _lintara import TransformerEncoder
from fixtures.package_variants import Blob, model_folder, stored_entries, write_zip
from fixtures.transformer_packages import SMALL_VOCABULARY
from loading_moments import TurnCounter, removed
from signal_record import SignalRecord

WORDS = ["the", "cat", "sat"]
FOLDERS = 1000


def make_lab(folder, package):
    """The package itself (fast.pt2), the same with FOLDERS folders of one
    file each (folders.pt2) and with an entry after them that fails to
    unpack (folders-corrupt.pt2)."""
    folder = pathlib.Path(folder)
    model = model_folder(package)
    many = [(f"{model}{i}/x", Blob.stored(b"x")) for i in range(FOLDERS)]
    write_zip(folder / "fast.pt2", stored_entries(package))
    write_zip(folder / "folders.pt2", stored_entries(package) + many)
    write_zip(folder / "folders-corrupt.pt2",
              stored_entries(package) + many + [(f"{model}last", Blob.stored(b"x").but(crc=1))])
    return folder


def left():
    return sorted(os.listdir(os.environ["TMPDIR"]))


def load(lab, package="folders.pt2"):
    return TransformerEncoder(pathlib.Path(lab) / package, SMALL_VOCABULARY)


def turns():
    """Five encoders of folders.pt2 let go of with `del`, another thread
    counting its turns meanwhile, with the interpreter's switch interval at
    SWITCH_INTERVAL seconds (argv[2]) when given. Prints one JSON line each:
    the seconds the del took, the other thread's turns during it and what is
    left."""
    lab = sys.argv[1]
    if len(sys.argv) > 2:
        sys.setswitchinterval(float(sys.argv[2]))
    for _ in range(5):
        encoder = load(lab)
        assert len(os.listdir(os.environ["TMPDIR"])) == 1
        counter = TurnCounter()
        time.sleep(0.01)
        start = time.monotonic()
        del encoder
        end = time.monotonic()
        print(json.dumps({"seconds": end - start, "turns": counter.between(start, end), "left": left()}),
              flush=True)


def signal_case(lab, at, package):
    """SIGINT, from a process of its own, at `at` seconds after a del of an
    encoder of folders.pt2 begins (or, for load_signal, after a load of
    `package` begins, which then fails or is let go of): KeyboardInterrupt
    comes in the statement (a load's look) or right after it. Reports the
    signal's record (phases "removing", or "loading" and "releasing", and
    signal_record.AFTER; the handler notes what the temporary directory
    holds when it runs) and the end of the folder's removal (no handler runs
    inside it): the last change of the temporary directory."""
    encoder = load(lab) if package is None else None
    report = {}
    record = SignalRecord(signal.SIGINT, watch=lambda frame: left())
    record.start_sender()
    start = time.monotonic()
    if package is not None:
        record.phase("loading")
    done = None
    try:
        try:
            if package is None:
                record.kill_from_process(at)
                record.mark("removing")
                record.place = "removing"
                del encoder
            else:
                try:
                    record.kill_from_process(at)
                    made = load(lab, package)
                    record.mark("releasing")
                    record.place = "releasing"
                    del made
                except RuntimeError as error:  # the corrupt entry
                    report["error"] = str(error)[-60:]
        finally:
            done = time.monotonic()
        record.wait_after()
    except KeyboardInterrupt:
        record.caught()
    record.finish()
    report["signal"] = record.report()
    report["removed"] = removed(record)
    report["seconds"] = (done or time.monotonic()) - start
    return report


def forked_child_checks(lab):
    try:
        encoder = load(lab, "fast.pt2")
        ok = len(encoder.encode(WORDS)) == len(WORDS)
        folder = [name for name in os.listdir(os.environ["TMPDIR"]) if name.startswith("aotinductor_")]
        del encoder
        gone = all(not os.path.exists(os.path.join(os.environ["TMPDIR"], name)) or name in PARENTS
                   for name in folder)
        return 0 if ok and gone else 3
    except BaseException:  # noqa: BLE001 - the status tells
        return 4


# The folders the parent had when it forked (the child leaves them be).
PARENTS = set()


def fork_case(lab, at):
    """Another thread forks `at` seconds after a del begins: the child loads,
    runs and lets go of an encoder of its own, and the parent's del
    completes."""
    encoder = load(lab)
    PARENTS.update(os.listdir(os.environ["TMPDIR"]))
    children = []

    def fork():
        time.sleep(at)
        pid = os.fork()
        if pid == 0:
            os._exit(forked_child_checks(lab))
        children.append(pid)

    forker = threading.Thread(target=fork)
    forker.start()
    start = time.monotonic()
    del encoder
    report = {"seconds": time.monotonic() - start}
    forker.join()
    _, status = os.waitpid(children[0], 0)
    report["child"] = os.waitstatus_to_exitcode(status)
    return report


def main():
    lab, cases = sys.argv[1], json.loads(sys.argv[2])
    # How long an uninterrupted del and load of each package take.
    encoder = load(lab)
    start = time.monotonic()
    del encoder
    took = {None: time.monotonic() - start}
    for package in ("folders.pt2", "folders-corrupt.pt2"):
        start = time.monotonic()
        try:
            del_me = load(lab, package)
            del del_me
        except RuntimeError:
            pass
        took[package] = time.monotonic() - start
    for case in cases:
        if case["kind"] == "fork":
            report = fork_case(lab, case["at"] * took[None])
        else:
            package = case.get("package")
            report = signal_case(lab, case["at"] * took[package], package)
            report["took"] = took[package]
        report["case"] = case
        report["left"] = left()
        print(json.dumps(report), flush=True)


def exit_case():
    """A daemon thread lets go of an encoder of folders.pt2, and the
    interpreter exits DELAY seconds after it begins."""
    lab, delay = sys.argv[1], float(sys.argv[2])
    held = [load(lab)]
    threading.Thread(target=held.clear, daemon=True).start()
    time.sleep(delay)
    sys.exit(0)
