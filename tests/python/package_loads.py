"""Transformer packages loaded by the encoder and by libtorch's own package
loader, one after another in a process of their own (run by
test_package_corpus.py):

    python -c "import package_loads; package_loads.main()" SCRATCH PACKAGE...

Each package is loaded by the encoder, then by libtorch's loader, each load
with the temporary directory a folder of its own below SCRATCH, and each
prints JSON lines that the parent merges: the package, the loader, its
outcome ("loaded", or the error's class and message), the seconds the load
took, the bytes it wrote (the process's write calls, /proc/self/io),
whether it made or removed anything in the temporary directory ("made": the
directory's modification time moved), the size and the room on its file
system of the largest file there while the package is loaded ("unpacked"),
and the longest that another thread waited for the interpreter lock
meanwhile ("longest_wait", and "wait_from", when it began, in seconds into
the load): a heartbeat thread that wakes every millisecond; then the rows of
a run of the loaded package over IDS ("rows", or the run's error as text);
then what was left in the temporary directory once the loaded package was
let go ("left"). A line with "start" comes before each load: libtorch's
loader may crash the process (a model library that it reads past the end
of, one whose code then runs astray, constants that it never had), and the
parent tells which load, or which run, did from the last line and the exit
status.

A load that has not returned after BLOCKED_AFTER seconds is taken to be
blocked opening a FIFO (a folder package's model library): a process of its
own then opens each FIFO of the package for writing and closes it, which
lets a reader blocked in open() go on to read nothing."""

import json
import os
import stat
import subprocess
import sys
import threading
import time

BLOCKED_AFTER = 3.0


def written():
    with open("/proc/self/io") as io:
        for line in io:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    raise RuntimeError("no wchar in /proc/self/io")


# Run by a process of its own (libtorch's loader keeps the interpreter lock
# while it blocks): after BLOCKED_AFTER seconds, opens every FIFO named in
# argv for writing (a reader must have it open) and closes it, until killed.
UNBLOCKER = """
import os, sys, time
time.sleep(float(sys.argv[1]))
while True:
    for fifo in sys.argv[2:]:
        try:
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass
    time.sleep(0.05)
"""


def fifos_in(package):
    if not os.path.isdir(package):
        return []
    return [os.path.join(root, name) for root, _, names in os.walk(package) for name in names
            if stat.S_ISFIFO(os.lstat(os.path.join(root, name)).st_mode)]


class Heartbeat(threading.Thread):
    """Wakes every millisecond until stopped and notes the longest stretch
    between two wakes (how long it waited for the interpreter lock, and for
    a core, besides its millisecond) and when that stretch began."""

    def __init__(self):
        super().__init__(daemon=True)
        self.stopped = threading.Event()
        self.longest = 0.0
        self.began = None

    def run(self):
        last = time.monotonic()
        while not self.stopped.is_set():
            time.sleep(0.001)
            now = time.monotonic()
            if now - last > self.longest:
                self.longest, self.began = now - last, last
            last = now

    def stop(self):
        self.stopped.set()
        self.join()


# The ids of each run, in every vocabulary of the test packages.
IDS = [2, 9, 12, 3]


def largest_file(folder):
    """[size, bytes it takes on its file system] of the largest file below
    `folder` whose path the system takes (a package may unpack to folders a
    thousand deep), or None."""
    largest = None
    pending = [folder]
    while pending:
        try:
            entries = list(os.scandir(pending.pop()))
        except OSError:
            continue
        for entry in entries:
            try:
                if entry.is_dir(follow_symlinks=False):
                    pending.append(entry.path)
                    continue
                status = entry.stat(follow_symlinks=False)
            except OSError:
                continue
            if largest is None or status.st_size > largest.st_size:
                largest = status
    return None if largest is None else [largest.st_size, largest.st_blocks * 512]


def measure(name, package, folder, load, run):
    print(json.dumps({"package": package, "loader": name, "start": True}), flush=True)
    os.makedirs(folder)
    os.utime(folder, ns=(0, 0))  # any entry made or removed in it moves this
    os.environ["TMPDIR"] = folder
    fifos = fifos_in(package)
    unblocker = subprocess.Popen([sys.executable, "-c", UNBLOCKER, str(BLOCKED_AFTER), *fifos]) if fifos else None
    held = []
    heartbeat = Heartbeat()
    heartbeat.start()
    before = written()
    start = time.monotonic()
    try:
        held.append(load(package))
        outcome = "loaded"
    except Exception as error:  # noqa: BLE001 - reported to the parent
        outcome = f"{type(error).__name__}: {str(error)[:600]}"
    seconds = time.monotonic() - start
    wrote = written() - before
    heartbeat.stop()
    made = os.stat(folder).st_mtime_ns != 0
    if unblocker is not None:
        unblocker.kill()
        unblocker.wait()
    if fifos and seconds >= BLOCKED_AFTER:
        outcome = "blocked: " + outcome
    print(json.dumps({"package": package, "loader": name, "outcome": outcome, "seconds": seconds,
                      "written": wrote, "made": made, "unpacked": largest_file(folder),
                      "longest_wait": heartbeat.longest,
                      "wait_from": None if heartbeat.began is None else heartbeat.began - start}), flush=True)
    rows = None
    if held:
        try:
            rows = run(held[0])
        except Exception as error:  # noqa: BLE001 - reported to the parent
            rows = f"{type(error).__name__}: {str(error)[:600]}"
    print(json.dumps({"package": package, "loader": name, "rows": rows}), flush=True)
    held.clear()
    print(json.dumps({"package": package, "loader": name, "left": sorted(os.listdir(folder))}), flush=True)


def ours(package):
    from _lintara import TransformerEncoder
    from fixtures.transformer_packages import SMALL_VOCABULARY
    return TransformerEncoder(package, SMALL_VOCABULARY)


def libtorch(package):
    import torch
    return torch._C._aoti.AOTIModelPackageLoader(package, "model", False, 1, -1)


def run_ours(encoder):
    return encoder.encode_ids(IDS)


def run_libtorch(loader):
    import torch
    return loader.run([torch.tensor([IDS]), torch.ones(1, len(IDS), dtype=torch.int64)])[0][0].tolist()


def main():
    scratch, *packages = sys.argv[1:]
    import torch  # noqa: F401 - imported before any load is timed
    import _lintara  # noqa: F401
    for i, package in enumerate(packages):
        measure("ours", package, os.path.join(scratch, f"{i}-ours"), ours, run_ours)
        measure("libtorch", package, os.path.join(scratch, f"{i}-libtorch"), libtorch, run_libtorch)
