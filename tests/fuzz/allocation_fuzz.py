#!/usr/bin/env python3
"""Allocation fuzzer: every Python entry point of _lintara
(allocation_entries.py: pipeline runs over a str, a Document and lists of
them, each processor's runs and direct calls, the plans, the subword
tokenizers, the transformer encoder, every read, view, text and dictionary
form and setter of the documents, from_dict, the values made from Python,
loading of bundles, plans, processors, pipelines, tokenizers and the
encoder, and letting go of documents, trees and pipelines) is called with
its n-th C++ allocation failing, for every n up to the number of
allocations the call makes, or under a limit of the address space.

    python3 tests/fuzz/allocation_fuzz.py [--workers W] [--modes new,both]
    python3 tests/fuzz/allocation_fuzz.py --entries 'Pipeline.*,pos.*' --sample 20 --seed 7
    python3 tests/fuzz/allocation_fuzz.py --entries 'pos.process' --modes new --points 120,121
    python3 tests/fuzz/allocation_fuzz.py --list

The modes: `new` fails the n-th operator new of the calling thread, `both`
the n-th operator new or posix_memalign (ATen's and oneDNN's buffers);
`new-persistent` and `both-persistent` fail that one and every one after
it until the call is over; `limit` runs the call with the address space
and the heap's free memory limited to what the process uses plus a
headroom from nothing to 256 MB (the n-th of LIMITS). The failing thread's allocations are counted by the
preloaded library tests/python/probe/failing_allocations.cpp (the fuzzer
starts itself again with it preloaded).

Each job (an entry, a mode and a range of points) runs in a forked child,
which computes the entry's reference (the result, and the states of the
documents it is handed, before and after a full call and a second one:
to_dict with sentiment, trees, coreference and language), then, for each
point: makes the inputs anew, calls with the point armed, and checks

  outcome    the full result (the reference: the same value, or the same
             exception where the reference raised one), MemoryError, or a
             finding: another exception (other), another result (wrong);
  documents  each document handed in is as before the call or as the full
             call leaves it; anything else is half-written (half);
  objects    a call afterwards on the same objects (on the same documents
             when they are whole) gives the reference, and the documents
             still take a write; otherwise broken.

A child that dies is a finding at the point it was in (abort: "terminate
called" or a nanobind critical error; crash: another signal; hang: no
report for --timeout seconds), unless it died of a fault of the libraries
underneath that is known and left alone (KNOWN: counted as known); a
broken object ends its child too. The job then goes on from the next
point in a new child. The summary is a table per entry point (points,
full, MemoryError, other, wrong, abort, crash, hang, half, broken, known),
the known faults, then the findings: entry, mode, outcome, the first point
and how many points gave it, the exception or standard error's tail, and
the command that runs that point again.
"""

from __future__ import annotations

import argparse
import collections
import fnmatch
import json
import os
import random
import re
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE))
sys.path.insert(1, str(ROOT / "tests" / "python"))

import failing_allocations  # noqa: E402
from failing_allocations import BOTH, LIBRARIES, MALLOC, NEW  # noqa: E402
from fuzz_children import (Children, Ended, abnormal_end, exception_report, last_report,  # noqa: E402
                           print_counts, run_child)
from fuzz_lab import Lab, import_lab, lab_paths  # noqa: E402
from model_fuzz import (campaign_arguments, fuzzer_arguments, limit_child, prepare,  # noqa: E402
                        send, status_bytes)

MODES = {"new": (NEW, False), "new-persistent": (NEW, True), "both": (BOTH, False),
         "both-persistent": (BOTH, True), "malloc": (MALLOC, False),
         "malloc-persistent": (MALLOC, True), "limit": None,
         "first-new": (NEW, False), "first-both": (BOTH, False), "first-malloc": (MALLOC, False)}
# The modes whose point is the process's first call of its kind (what the
# module or ATen sets up once, on first use, such as the classes of the
# views' iterators or oneDNN's engines): each point in a child of its own.
FIRST = ("first-new", "first-both", "first-malloc")
# The headrooms of the `limit` mode, in bytes above the address space the
# process uses just before the call.
LIMITS = [0] + [1 << b for b in range(12, 29)]
COLUMNS = ("points", "full", "memory", "other", "wrong", "abort", "crash", "hang", "half",
           "broken", "known")
FINDINGS = ("other", "wrong", "abort", "crash", "hang", "half", "broken", "fuzzer_error")
# Faults of the libraries underneath that are known and left alone (the
# README says so): a point that meets one counts as "known", not as a
# finding. name -> (outcome, what tells it): for an abort, words of the
# binding layer's own message on standard error; for a crash, the innermost
# frames of the native stack (outermost last) when the point is replayed
# under gdb; for a death of either kind ("died"), words of the C library's
# or the system loader's message on standard error; for a broken process,
# the start of the MemoryError that the point's call raised and words of
# the failure of a call afterwards; for a wrong
# result, that it differs from the reference in the last digits of its
# numbers alone (told by `nearly_equal`; the malloc modes only).
KNOWN = {
    # The binding layer records that a result keeps its source alive in a
    # block of the interpreter's memory, and ends the process when that
    # block cannot be had.
    "binding layer: keep_alive record": (
        "abort", "Critical nanobind error: nanobind::detail::keep_alive(): out of memory!"),
    # libtorch does not pass on an allocation that fails as it makes the
    # tensor of one of a transformer package's constants; the package's
    # code then reads the tensor that was never made.
    "libtorch: a package constant's tensor": (
        "crash", ("aoti_torch_get_data_ptr", "ConstantHandle")),
    # The system loader makes a library's thread-local storage on a thread's
    # first use of it (a transformer package's model library, libtorch's,
    # the C++ runtime's), and ends the process when it cannot allocate it,
    # or cannot record a thread_local's destructor (a transformer package's
    # model library's as the package loads; libtorch's and c10's on threads
    # other than the importing one, which made them at the import). Known
    # only while the module has no such storage of its own
    # (own_storage_faults()).
    "system loader: a library's thread-local storage": (
        "died", "cannot allocate memory for thread-local data: ABORT"),
    "C library: a library's thread_local destructor": (
        "died", "failed to register TLS destructor: out of memory"),
    # A load that fails as the system loader allocates the new library's
    # symbol search list leaves the libraries it depends on marked for good,
    # and the loader leaves them out of every later library's search list:
    # every later package load fails ("undefined symbol: aoti_torch_clone").
    # Told by the point's MemoryError, the loader's (whose own message may
    # have had no room: "out of memory"), and the later failure.
    "system loader: a failed load's symbol search list": (
        "broken", ("Error in dlopen: ", "undefined symbol: aoti_torch_")),
    # MKL's matrix product, when it cannot allocate its buffer, takes
    # another way that rounds otherwise.
    "MKL: a matrix product without its buffer": ("wrong", None),
    # With more than one intra-op thread, the OpenMP runtime ends the
    # process (status 1) when a new worker thread's thread-local storage
    # cannot be allocated.
    "OpenMP runtime: a new worker's thread-local storage": (
        "died", "libgomp: Thread creation failed: Resource temporarily unavailable"),
}
# The known faults that the module's own thread-local storage would give too.
THREAD_LOCAL = ("system loader: a library's thread-local storage",
                "C library: a library's thread_local destructor")
# The modes that fail malloc, calloc and realloc.
MALLOC_MODES = ("malloc", "malloc-persistent", "first-malloc")
# Points of a job (a child), at most.
CHUNK = 2500
IN_USE = "the document is in use by a call on another thread"


@dataclass
class Job:
    entry: str
    mode: str
    points: list[int]
    count: int = 0  # the points of the entry in this mode


# ---------------------------------------------------------------------------
# In the child.

class Context:
    """The entries and the lab's objects: the main ones, which the parent
    loads before it forks, and a twin (for references that must not come
    from the objects under test), opened in a child on first use."""

    def __init__(self, lab: Lab, libraries: tuple[str, ...] = LIBRARIES):
        import allocation_entries

        self.lab = lab
        # The libraries whose malloc-family calls the malloc modes fail.
        self.libraries = libraries
        self.module = sys.modules["_lintara"]
        self.entries = allocation_entries.all_entries(self.module, lab.lab_models, lab.rows)
        self._objects = {}
        # Each entry's reference (Expected.form()), made in another process.
        self.references: dict[str, dict] = {}

    def objects(self, which: str = "main") -> dict:
        if which not in self._objects:
            objects = self.lab.open()
            objects.update(root=self.lab.models, package=self.lab.package)
            self._objects[which] = objects
        return self._objects[which]


def error_form(error: BaseException) -> list:
    return ["raised", type(error).__name__, str(error)[:500]]


def plain(value):
    """A comparable form as JSON gives it back (so that a reference made
    in another process compares equal)."""
    return json.loads(json.dumps(value, default=repr))


def shortened(text: str, keep: int = 200) -> str:
    """`text`, or its first and last `keep` characters when it is longer
    (a cause comes after a long path)."""
    return text if len(text) <= 2 * keep else f"{text[:keep]}...{text[-keep:]}"


def nearly_equal(got, want, relative: float = 1e-4, absolute: float = 1e-6) -> bool:
    """Whether `got` equals `want` but for floats that differ by rounding."""
    if isinstance(want, float) and isinstance(got, float):
        return abs(got - want) <= absolute + relative * abs(want)
    if isinstance(want, list) and isinstance(got, list):
        return len(got) == len(want) and all(nearly_equal(g, w, relative, absolute)
                                             for g, w in zip(got, want))
    if isinstance(want, dict) and isinstance(got, dict):
        return got.keys() == want.keys() and all(nearly_equal(got[k], want[k], relative, absolute)
                                                 for k in want)
    return got == want


def result_form(call, value) -> list:
    """What a call returned, in its comparable form."""
    from allocation_entries import frozen

    return plain(["value", (call.result or frozen)(value)])


def outcome_of(call) -> list:
    """A full call's result in its comparable form, or the exception."""
    try:
        value = call.function()
    except Exception as error:  # noqa: BLE001 - a reference may be an exception
        return plain(error_form(error))
    return result_form(call, value)


def states(documents: list) -> list:
    from allocation_entries import frozen

    return plain([frozen(d) for d in documents])


class Expected:
    """The reference of an entry at serial k: the state of the documents a
    call is handed, its result (or exception) and their state after it;
    `second()`: the result and states after a second call on the same
    inputs (made when asked for)."""

    def __init__(self, entry, objects: dict, k: int):
        self.call = entry.make(objects, k)
        self.before = states(self.call.documents)
        self.result = outcome_of(self.call)
        self.after = states(self.call.documents)
        self._second = None

    def second(self) -> tuple[list, list]:
        if self._second is None:
            self._second = (outcome_of(self.call), states(self.call.documents))
        return self._second

    def form(self) -> dict:
        return {"before": self.before, "result": self.result, "after": self.after,
                "second": list(self.second())}


class Known:
    """A reference made in another process (Expected.form())."""

    def __init__(self, form: dict):
        self.before, self.result, self.after = form["before"], form["result"], form["after"]
        self._second = tuple(form["second"])

    def second(self) -> tuple[list, list]:
        return self._second


class References:
    """An entry's references: computed once on the child's objects (inputs
    the same at every point), or per point on twin objects for a fresh
    entry (inputs numbered by the point); for a first use, the one the
    parent was told while counting (what the point's call leaves behind in
    its process must not make the reference)."""

    def __init__(self, context: Context, entry, first: bool = False):
        self.context, self.entry, self.first = context, entry, first
        self.known: dict[int, Expected] = {}

    def serial(self, n: int) -> int:
        # A first use meets cold caches whatever its inputs.
        return n if self.entry.fresh and not self.first else 0

    def get(self, k: int):
        if self.first:
            return Known(self.context.references[self.entry.name])
        if k not in self.known:
            objects = self.context.objects("twin" if self.entry.fresh else "main")
            self.known = {k: Expected(self.entry, objects, k)}
        return self.known[k]


def count_allocations(entry, objects: dict, kinds: int, libraries=LIBRARIES) -> int:
    """How many allocations of `kinds` the entry's call makes (on inputs
    its objects have not seen, for a fresh entry); malloc-family calls
    count from `libraries`."""
    call = entry.make(objects, 1 << 30 if entry.fresh else 0)

    def function():
        try:
            call.function()
        except Exception:  # noqa: BLE001 - a reference may be an exception
            pass
    return failing_allocations.allocations(function, kinds, libraries)


def armed_call(call, mode: str, n: int,
               libraries=LIBRARIES) -> tuple[object, BaseException | None, int]:
    """(value, exception, allocations failed) of one call at point n."""
    value = error = None
    if mode == "limit":
        from processor_memory import address_space_limited

        armed, failed = address_space_limited(LIMITS[n]), lambda: -1
    else:
        armed = failing_allocations.failing(n, *MODES[mode], libraries=libraries)
        failed = failing_allocations.failed
    try:
        with armed:
            value = call.function()
    except BaseException as raised:  # noqa: BLE001 - every outcome is classified
        error = raised
    return value, error, failed()


def doc_difference(state, before, after) -> str:
    """What a half-written document holds: the parts of its state
    (allocation_entries.frozen of a document: language, dictionary form,
    sentiment and trees, coreference) that match neither side, and in the
    dictionary form the keys already written and those still as before."""
    parts = ("lang", "to_dict", "sentences", "coref")
    body, old, new = (s[1] for s in (state, before, after))
    differing = [parts[i] for i in range(4) if body[i] != old[i] and body[i] != new[i]]
    detail = ",".join(differing) or "a mix of parts"
    if "to_dict" in differing:
        written, missing = set(), set()
        for entries in zip(*(flat_entries(s[1][1]) for s in (state, before, after))):
            now, was, full = entries
            for key in set(now) | set(was) | set(full):
                if now.get(key) != was.get(key) and now.get(key) == full.get(key):
                    written.add(key)
                elif now.get(key) != full.get(key):
                    missing.add(key)
        detail += f" (written: {','.join(sorted(written))}; not: {','.join(sorted(missing))})"
    return detail


def flat_entries(dicts) -> list[dict]:
    return [entry for sentence in dicts for entry in sentence if isinstance(entry, dict)]


def usable(documents: list) -> str | None:
    """None when every document takes a write (none is left in use)."""
    for doc in documents:
        try:
            doc.lang = doc.lang
            if len(doc.sentences) and len(doc.sentences[0].words):
                word = doc.sentences[0].words[0]
                lemma = word.lemma
                word.lemma = "x"
                word.lemma = lemma
        except Exception as error:  # noqa: BLE001 - reported
            return f"a write raised {type(error).__name__}: {str(error)[:200]}"
    return None


def run_point(context: Context, entry, references: References, mode: str, n: int,
              note=lambda stage: None) -> dict:
    """One point: the call with its n-th allocation failing (or under the
    n-th limit), then the checks of its outcome, documents and objects."""
    objects = context.objects()
    k = references.serial(n)
    first = mode in FIRST
    expect = references.get(k)
    call = entry.make(objects, k)
    if first:
        # Nothing before the call, which is to be the first of its kind (a
        # document's state is read through views): the inputs' state is the
        # reference's.
        value, error, failed = armed_call(call, mode, n, context.libraries)
        before = expect.before
    else:
        before = states(call.documents)
        if before != expect.before:
            raise RuntimeError(f"{entry.name}: inputs differ from the reference's")
        value, error, failed = armed_call(call, mode, n, context.libraries)
    note("the checks after the call")
    report: dict = {"n": n}
    if failed == 0:
        report["unreached"] = True
    if error is None:
        try:
            got = result_form(call, value)
        except Exception as raised:  # noqa: BLE001 - a loaded object that does not work
            got = plain(["result raised"] + error_form(raised)[1:])
        report["o"] = "full" if got == expect.result else "wrong"
        if report["o"] == "wrong" and mode in MALLOC_MODES and nearly_equal(got, expect.result):
            report["o"] = "known"
            report["detail"] = "MKL: a matrix product without its buffer"
        elif report["o"] == "wrong":
            report["detail"] = f"result {str(got)[:300]} instead of {str(expect.result)[:300]}"
    elif plain(error_form(error)) == expect.result:
        report["o"] = "full"
    elif isinstance(error, MemoryError):
        report["o"] = "memory"
        report["message"] = shortened(str(error))
    else:
        report["o"] = "other"
        report["error"] = exception_report(error)
    del value, error
    note("the checks of the documents and objects")
    try:
        check_after(context, entry, call, expect, before, k, report)
    except Exception as raised:  # noqa: BLE001 - the documents or objects do not work
        report["broken"] = f"checking afterwards raised {type(raised).__name__}: {raised}"[:400]
    return report


def check_after(context: Context, entry, call, expect: Expected, before: list, k: int,
                report: dict) -> None:
    """The documents are as before or whole; the objects and documents
    work (notes "half" and "broken" in the report)."""
    objects = context.objects()
    now = states(call.documents)
    kinds = []
    for i, state in enumerate(now):
        if state == expect.after[i]:
            kinds.append("after")
        elif state == before[i]:
            kinds.append("before")
        else:
            kinds.append("half")
            report["half"] = f"document {i}: {doc_difference(state, before[i], expect.after[i])}"
    if report["o"] == "full" and "before" in kinds and expect.after != expect.before:
        report["half"] = "a full result left a document unwritten"
    # The objects, and the documents, work afterwards.
    broken = usable(call.documents)
    if broken is None:
        if call.documents and "half" not in kinds and len(set(kinds)) <= 1:
            again = outcome_of(call)
            if kinds and kinds[0] == "after":
                want, want_states = expect.second()
            else:
                want, want_states = expect.result, expect.after
            if again != want:
                broken = f"a call again on the documents gave {shortened(str(again))}"
            elif states(call.documents) != want_states:
                broken = "a call again on the documents left them otherwise"
        else:
            again = outcome_of(entry.make(objects, k))
            if again != expect.result:
                broken = f"a new call gave {shortened(str(again))}"
    if broken:
        report["broken"] = broken


def run_job(context: Context, job: Job, report) -> dict:
    entry = context.entries[job.entry]
    references = References(context, entry, job.mode in FIRST)
    if job.mode not in FIRST:
        references.get(references.serial(job.points[0]) if job.points else 0)
    for n in job.points:
        report({"s": n})
        out = run_point(context, entry, references, job.mode, n,
                        lambda stage: report({"at": stage}))
        report(out)
        if "broken" in out:
            return {"stopped": n}
    return {"stopped": None}


def count_entries(context: Context, names: list[str], modes: dict[str, list[str]],
                  report) -> dict:
    """Each entry's points in each of its modes, after its reference."""
    for name in names:
        report({"counting": name})
        entry = context.entries[name]
        objects = context.objects("twin" if entry.fresh else "main")
        first = Expected(entry, objects, 0)
        counts = {}
        for mode in modes[name]:
            if mode == "limit":
                counts[mode] = len(LIMITS)
            elif mode in FIRST:
                continue  # counted by count_first, in a process of its own
            else:
                counts[mode] = count_allocations(entry, context.objects(), MODES[mode][0],
                                                 context.libraries)
        report({"entry": name, "counts": counts, "reference": first.form()})
    return {}


def count_first(context: Context, name: str, mode: str, report) -> dict:
    """The allocations of an entry's call as the first call of a process."""
    entry = context.entries[name]
    report({"entry": name, "mode": mode,
            "count": count_allocations(entry, context.objects(), MODES[mode][0],
                                       context.libraries)})
    return {}


# ---------------------------------------------------------------------------
# In the parent.

def known_faults() -> dict:
    """KNOWN, without the faults of thread-local storage when the module has
    such storage of its own (then its deaths are the module's)."""
    from library_memory import thread_local_segments

    if thread_local_segments(sys.modules["_lintara"].__file__):
        return {name: fault for name, fault in KNOWN.items() if name not in THREAD_LOCAL}
    return dict(KNOWN)


class Campaign:
    def __init__(self, lab: Lab, args):
        self.args = args
        self.known_faults = known_faults()
        self.scratch = args.out / "scratch"
        (self.scratch / f"tmp-{os.getpid()}").mkdir(parents=True, exist_ok=True)
        os.environ["TMPDIR"] = str(self.scratch / f"tmp-{os.getpid()}")
        # The entries, nanobind's table of instances grown and the lab's
        # objects loaded (nothing computed) once, for every child to inherit.
        self.context = Context(lab, args.libraries)
        self.context.objects()
        self.children = Children(args.workers, args.memory_mb, self.scratch)
        self.stats: dict = collections.defaultdict(collections.Counter)
        self.by_mode: dict = collections.defaultdict(collections.Counter)
        self.findings: dict[tuple, dict] = {}
        # Points that died of a known fault: (name, entry, mode) -> points.
        self.known: dict[tuple, list[int]] = collections.defaultdict(list)
        self.replays: dict[tuple, list[str]] = {}
        self.log = open(args.out / "results.jsonl", "w", encoding="ascii")
        self.started = time.monotonic()
        self.done_points = 0
        self.total_points = 0

    def child(self, work):
        def body(item, fd):
            # The transformer packages unpack into the temporary folder, and
            # a child leaves without its destructors (os._exit, or an
            # abort): each child has a folder of its own, which sweep()
            # removes once it is over.
            temporary = self.scratch / f"tmp-{os.getpid()}"
            temporary.mkdir(exist_ok=True)
            os.environ["TMPDIR"] = str(temporary)
            run_child(fd, lambda: work(self.context, item, lambda m: send(fd, m)))
        return body

    # Counting.
    def count(self, names: list[str], modes: dict[str, list[str]]) -> dict[str, dict]:
        """Each entry's points per mode (a child counts a group of entries
        after their references; an entry whose reference fails is a
        finding of the fuzzer's and left out; a first-use mode is counted
        in a child per entry)."""
        counts: dict[str, dict] = {name: {} for name in names}
        # Every entry's reference, which the first-use points compare with.
        pending = [names[i:i + 20] for i in range(0, len(names), 20)]
        while pending:
            retry: list[list[str]] = []

            def on_end(group: list[str], ended: Ended) -> None:
                self.sweep()
                for m in ended.messages:
                    if "counts" in m:
                        counts[m["entry"]].update(m["counts"])
                        self.context.references[m["entry"]] = m["reference"]
                    elif "error" in m:
                        self.note_finding(m["entry"], "reference", "fuzzer_error", None,
                                          m["error"], "")
                stage, final = last_report(ended)
                if final is not None and "out" in final:
                    return
                counting = [m["counting"] for m in ended.messages if "counting" in m]
                culprit = counting[-1] if counting else group[0]
                bad = abnormal_end(ended, f"counting {culprit}", self.children.asan,
                                   finished=False)
                detail = (final or {}).get("fuzzer_error") or (bad[1] if bad else "")
                self.note_finding(culprit, "reference", "fuzzer_error", None, detail,
                                  ended.stderr)
                counts[culprit].clear()
                rest = group[group.index(culprit) + 1:]
                if rest:
                    retry.append(rest)

            self.children.run(pending, self.child(
                lambda context, group, report: count_entries(context, group, modes, report)),
                lambda group: self.args.timeout, on_end, idle=True)
            pending = retry
        share = random.Random(f"first/{self.args.seed}")
        firsts = [(name, mode) for name in names if share.random() < self.args.first_share
                  for mode in modes[name] if mode in FIRST]

        def on_first(item: tuple, ended: Ended) -> None:
            self.sweep()
            found = [m for m in ended.messages if "count" in m]
            if found:
                counts[item[0]][item[1]] = found[0]["count"]
            else:
                bad = abnormal_end(ended, "counting", self.children.asan, finished=False)
                self.note_finding(item[0], item[1], "fuzzer_error", None,
                                  bad[1] if bad else "no count", ended.stderr)

        self.children.run(firsts, self.child(
            lambda context, item, report: count_first(context, *item, report)),
            lambda item: self.args.timeout, on_first, idle=True)
        return {name: c for name, c in counts.items() if c}

    def sweep(self) -> None:
        """Removes the temporary folders of the children that are over."""
        for folder in self.scratch.glob("tmp-*"):
            try:
                os.kill(int(folder.name[4:]), 0)
            except ProcessLookupError:
                shutil.rmtree(folder, ignore_errors=True)

    # Points.
    def run(self, jobs: list[Job]) -> None:
        self.total_points = sum(len(j.points) for j in jobs)
        pending = jobs
        while pending:
            retry: list[Job] = []

            def on_end(job: Job, ended: Ended):
                self.sweep()
                retry.extend(self.job_ended(job, ended))

            self.children.run(pending, self.child(run_job), lambda job: self.args.timeout,
                              on_end, idle=True)
            pending = retry

    def job_ended(self, job: Job, ended: Ended) -> list[Job]:
        """Counts a job's points; the rest of the job when its child died
        or stopped at a broken object."""
        started = None
        finished = set()
        at = None  # where the point in progress was, after its call
        for m in ended.messages:
            if "s" in m:
                started, at = m["s"], None
            elif "at" in m:
                at = m["at"]
            elif "n" in m:
                finished.add(m["n"])
                self.point(job, m)
        stage, final = last_report(ended)
        if final is not None and "out" in final and final["out"].get("stopped") is None:
            return []
        if final is not None and "out" in final:
            stop = final["out"]["stopped"]
            return self.rest(job, stop)
        if started is not None and started not in finished:
            bad = abnormal_end(ended, f"point {started}", self.children.asan, finished=False)
            outcome, detail = bad if bad else ("crash", "the child ended")
            if outcome == "crash" and any(p in ended.stderr for p in (
                    "terminate called", "Critical nanobind error", "Fatal Python error")):
                outcome = "abort"
            if outcome == "oom":
                outcome = "crash"
            known = self.known_fault(job, started, outcome, ended.stderr)
            if known is not None:
                outcome, detail = "known", known
            if at is not None:
                # The call was over: what it left made a later use die.
                detail += f" (after the call returned, in {at})"
            self.point(job, {"n": started, "o": outcome, "detail": detail,
                             "stderr": tail(ended.stderr)})
            return self.rest(job, started)
        # Died before its first point (its reference): the fuzzer's error.
        bad = abnormal_end(ended, "the reference", self.children.asan, finished=False)
        detail = (final or {}).get("fuzzer_error") or (bad[1] if bad else "no report")
        self.note_finding(job.entry, job.mode, "fuzzer_error", None, detail, ended.stderr)
        return []

    @staticmethod
    def known_broken(m: dict) -> str | None:
        """The name of the known fault (KNOWN) that broke the process at a
        point whose call raised MemoryError, if it is one."""
        if "broken" not in m or m["o"] != "memory":
            return None
        for name, (kind, sign) in KNOWN.items():
            if kind == "broken" and m["message"].startswith(sign[0]) and sign[1] in m["broken"]:
                return name
        return None

    def known_fault(self, job: Job, n: int, outcome: str, stderr: str) -> str | None:
        """The name of the known fault (KNOWN) that the child died of at
        point n, if it is one: an abort by the words on its standard error,
        a crash by the native stack of the point replayed under gdb, either
        by the words of the C library's or the system loader's message."""
        for name, (kind, sign) in self.known_faults.items():
            if kind == "died" and outcome in ("abort", "crash") and sign in stderr:
                return name
            if kind != outcome:
                continue
            if kind == "abort" and sign in stderr:
                return name
            if kind == "crash":
                frames = self.replayed_frames(job, n)
                if len(frames) >= len(sign) and all(
                        function in frame for function, frame in zip(sign, frames)):
                    return name
        return None

    def replayed_frames(self, job: Job, n: int) -> list[str]:
        """The native stack ("#0 ...", innermost first) where point n of the
        job's entry crashes when run again under gdb (none when it does
        not crash there, or there is no gdb)."""
        key = (job.entry, job.mode, n)
        if key not in self.replays:
            self.replays[key] = [] if shutil.which("gdb") is None else [
                line for line in native_stack(self.args, job.entry, job.mode, n).splitlines()
                if line.startswith("#")]
        return self.replays[key]

    def rest(self, job: Job, stop: int) -> list[Job]:
        rest = job.points[job.points.index(stop) + 1:]
        return [Job(job.entry, job.mode, rest, job.count)] if rest else []

    def point(self, job: Job, m: dict) -> None:
        known_broken = self.known_broken(m)
        if known_broken is not None:
            # The process is broken for good by a fault of a library
            # underneath: the point counts as that known fault.
            m = {key: value for key, value in m.items() if key != "broken"}
            m.update(o="known", detail=known_broken)
        c = self.stats[job.entry]
        c["points"] += 1
        outcome = m["o"]
        c[outcome] += 1
        self.by_mode[job.mode][outcome] += 1
        self.by_mode[job.mode]["points"] += 1
        for kind in ("half", "broken"):
            if kind in m:
                c[kind] += 1
                self.by_mode[job.mode][kind] += 1
                self.note_finding(job.entry, job.mode, kind, m["n"], m[kind], "", job.count)
        if outcome == "known":
            self.known[(m["detail"], job.entry, job.mode)].append(m["n"])
        if outcome in FINDINGS:
            detail = m.get("detail", "")
            if "error" in m:
                detail = f"{m['error']['type']}: {m['error']['message']}"
            self.note_finding(job.entry, job.mode, outcome, m["n"], detail, m.get("stderr", ""),
                              job.count)
        if outcome in FINDINGS or outcome == "known" or "half" in m or "broken" in m:
            self.log.write(json.dumps({"entry": job.entry, "mode": job.mode, "count": job.count,
                                       **m}) + "\n")
            self.log.flush()
        self.done_points += 1
        if not self.args.quiet and self.done_points % 5000 == 0:
            rate = self.done_points / (time.monotonic() - self.started)
            print(f"{self.done_points}/{self.total_points} points, {rate:.0f}/s, "
                  f"findings {len(self.findings)}", file=sys.stderr, flush=True)

    def note_finding(self, entry: str, mode: str, outcome: str, n: int | None, detail: str,
                     stderr: str, count: int = 0) -> None:
        key = (entry, mode, outcome, normalised(detail.split(" (written")[0]))
        finding = self.findings.get(key)
        if finding is None:
            entries = self.context.entries
            group = entries[entry].group if entry in entries else ""
            finding = self.findings[key] = {
                "entry": entry, "group": group, "mode": mode, "outcome": outcome,
                "detail": detail[:600], "seed": self.args.seed,
                "points": [], "count": count, "stderr": tail(stderr)}
            if not self.args.quiet:
                print(f"FINDING {outcome}: {entry} [{mode}] at {n}: {first_line(detail)}",
                      file=sys.stderr, flush=True)
        if n is not None:
            finding["points"].append(n)


def tail(stderr: str) -> str:
    lines = [line for line in stderr.splitlines() if "FutureWarning" not in line
             and "return cls.__new__" not in line]
    return "\n".join(lines[-12:])[-1500:]


def first_line(text: str) -> str:
    line = text.strip().splitlines()[0] if text.strip() else ""
    return line if len(line) <= 240 else line[:237] + "..."


def normalised(detail: str) -> str:
    detail = first_line(detail)
    detail = re.sub(r"0x[0-9a-fA-F]+", "0xN", detail)
    detail = re.sub(r"\d+", "N", detail)
    return detail[:160]


def ranges(points: list[int]) -> str:
    """1,2,3,7 -> "1-3,7" (at most a few ranges)."""
    points = sorted(set(points))
    out = []
    for p in points:
        if out and out[-1][1] == p - 1:
            out[-1][1] = p
        else:
            out.append([p, p])
    text = ",".join(f"{a}" if a == b else f"{a}-{b}" for a, b in out[:8])
    return text + (",..." if len(out) > 8 else "")


# ---------------------------------------------------------------------------

def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = fuzzer_arguments(__doc__)
    parser.add_argument("--entries", default="",
                        help="comma-separated entry patterns (fnmatch) to keep; --list shows them")
    parser.add_argument("--groups", default="",
                        help="comma-separated groups to keep: run,read,write,make,load,free")
    parser.add_argument("--modes", default=",".join(MODES),
                        help="comma-separated modes (default all): " + ",".join(MODES))
    parser.add_argument("--libraries", default=",".join(LIBRARIES),
                        help="the malloc modes: comma-separated parts of the file names of the "
                             "libraries whose malloc, calloc and realloc calls fail (\"<main>\": "
                             "the interpreter's program; default: " + ",".join(LIBRARIES) + ")")
    parser.add_argument("--sample", type=int, default=0,
                        help="points drawn at random per entry and mode (default 0: every point)")
    parser.add_argument("--modes-per-entry", type=int, default=0,
                        help="this many of the modes, drawn by the seed, per entry (default 0: "
                             "every mode)")
    parser.add_argument("--first-share", type=float, default=1.0,
                        help="the share of the entries, drawn by the seed, that the first-use "
                             "modes run (default 1: all)")
    parser.add_argument("--stride", type=int, default=1,
                        help="every stride-th point only (default 1)")
    parser.add_argument("--points", default="",
                        help="these points only (comma-separated numbers and ranges a:b or a:b:step; "
                             "negative ones count from the entry's end: -1 is its last "
                             "allocation, -100: the last hundred)")
    parser.add_argument("--plan", action="append", default=[],
                        help="ENTRIES|MODES|POINTS: these entries (patterns) in these modes at "
                             "these points (as --points; empty: by --sample and --stride); "
                             "repeatable, in place of --entries, --modes and --points")
    parser.add_argument("--seed", type=int, default=None,
                        help="seed of --sample (default: the time; printed)")
    campaign_arguments(parser, "point", "without a report from its child, ", 3072,
                       "allocations-<time>", timeout=120.0)
    parser.add_argument("--json", action="store_true",
                        help="print the findings as JSON lines after the summary")
    parser.add_argument("--list", action="store_true", help="list the entry points")
    parser.add_argument("--direct", action="store_true",
                        help="run the chosen --points in this process (no child, no counting "
                             "beyond the entry's own) and print each point's report")
    parser.add_argument("--backtrace", action="store_true",
                        help="--direct under gdb: the native stack where the process aborts "
                             "or crashes")
    parser.add_argument("--quiet", action="store_true", help="no progress lines")
    args = parser.parse_args(argv)
    if args.asan:
        parser.error("--asan: the sanitizer's operator new would stand before the failing one")
    args.modes = [m for m in args.modes.split(",") if m]
    args.libraries = tuple(part for part in args.libraries.split(",") if part)
    unknown = [m for m in args.modes if m not in MODES]
    if unknown:
        parser.error(f"unknown modes {unknown}; known: {','.join(MODES)}")
    lab_paths(args, "allocations")
    if args.seed is None:
        args.seed = int(time.time())
    return args


def reexec_preloaded(args) -> None:
    """Starts the fuzzer again with the failing-allocation library of the
    build preloaded, after what LD_PRELOAD already holds."""
    name = failing_allocations.NAME
    library = args.build / "python" / name
    if name in os.environ.get("LD_PRELOAD", ""):
        return
    if not library.exists():
        raise SystemExit(f"{library} is missing: build the tests first (scripts/build.sh)")
    env = dict(os.environ)
    env["LD_PRELOAD"] = " ".join(p for p in (env.get("LD_PRELOAD", ""), str(library)) if p)
    os.execve(sys.executable, [sys.executable, *sys.argv], env)


def choose_points(count: int, args, rng: random.Random, spec: str | None = None) -> list[int]:
    """The points of an entry with `count` allocations: `spec` or --points
    (numbers and ranges a:b, negative ones from the end), else every
    --stride-th, or --sample of them drawn at random."""
    spec = args.points if spec is None else spec
    if spec:
        chosen: set[int] = set()
        for text in spec.split(","):
            if ":" in text:
                bounds = [int(t) if t else None for t in text.split(":")]
                chosen.update(range(count)[slice(*bounds)])
            else:
                p = int(text)
                p = count + p if p < 0 else p
                if 0 <= p < count:
                    chosen.add(p)
        return sorted(chosen)
    points = list(range(0, count, max(1, args.stride)))
    if args.sample and len(points) > args.sample:
        points = sorted(rng.sample(points, args.sample))
    return points


def print_summary(campaign: Campaign, args, seconds: float, out) -> None:
    print(f"{'AddressSanitizer build' if campaign.children.asan else 'release build'} "
          f"({args.build}), modes {','.join(args.modes)}, seed {args.seed}"
          f"{f', sample {args.sample}' if args.sample else ''}, "
          f"{sum(c['points'] for c in campaign.stats.values())} points in {seconds:.0f} s "
          f"({args.workers} workers)\n", file=out)
    print_counts(campaign.stats, "entry point", COLUMNS, out, width=8)
    print("", file=out)
    print_counts(campaign.by_mode, "mode", COLUMNS, out, width=8)
    if campaign.known:
        print("\nknown faults of the libraries underneath, left alone (fault, entry [mode], "
              "points):", file=out)
        for (name, entry, mode), points in sorted(campaign.known.items()):
            print(f"  {name}: {entry} [{mode}] {len(points)} point(s): {ranges(points)}",
                  file=out)
    if campaign.findings:
        print("\nfindings (outcome, entry [mode], points; detail; replay):", file=out)
        for key in sorted(campaign.findings, key=lambda k: (k[2], k[0], k[1])):
            f = campaign.findings[key]
            points = f["points"]
            where = (f"{len(points)} point(s) of {f['count'] or '?'}: {ranges(points)}"
                     if points else "setup")
            print(f"  {f['outcome']} {f['entry']} [{f['mode']}] {where}\n"
                  f"      {first_line(f['detail'])}", file=out)
            if f["stderr"]:
                print("      stderr: " + " | ".join(f["stderr"].splitlines()[-4:])[-600:],
                      file=out)
            if points:
                print(f"      replay: scripts/fuzz.sh allocations --entries "
                      f"{json.dumps(f['entry'])} --modes {f['mode']} --points {points[0]}",
                      file=out)


def chosen_entries(entries: dict, args, patterns: str | None = None) -> list[str]:
    """The entries that --entries (or `patterns`) and --groups keep."""
    patterns = [p for p in (args.entries if patterns is None else patterns).split(",") if p]
    groups = [g for g in args.groups.split(",") if g]
    return [name for name, entry in entries.items()
            if (not patterns or any(fnmatch.fnmatchcase(name, p) for p in patterns))
            and (not groups or entry.group in groups)]


def reference_elsewhere(context: Context, entry) -> dict:
    """An entry's reference made in a forked child (this process is to
    make a first use)."""
    from child_cases import in_fork

    form = in_fork(lambda: Expected(entry, context.objects(), 0).form())
    if set(form) <= {"error", "ended"}:
        raise RuntimeError(f"{entry.name}: the reference failed: {form}")
    return form


def under_gdb(argv: list[str]) -> str:
    """This script run with `argv` under gdb: the lines of its reports and
    of the native stack where it stops."""
    command = ["gdb", "-batch", "-nx", "-ex", "set pagination off",
               "-ex", f"set environment LD_PRELOAD={os.environ['LD_PRELOAD']}",
               "-ex", "run", "-ex", "bt 40", "--args", sys.executable, __file__, *argv]
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    try:
        trace = subprocess.run(command, capture_output=True, text=True, env=env,
                               timeout=600).stdout
    except subprocess.TimeoutExpired:
        return ""
    return "\n".join(line[:300] for line in trace.splitlines() if line.startswith(
        ("#", "Thread", "Program received", "Program terminated", "{", "terminate",
         "  what()")))


def native_stack(args, entry: str, mode: str, n: int) -> str:
    """under_gdb() of one point of a campaign, run directly (its own
    output folder beside the campaign's)."""
    return under_gdb(["--build", str(args.build), "--out", str(args.out),
                      "--memory-mb", str(args.memory_mb), "--entries", entry, "--modes", mode,
                      f"--points={n}", "--direct"])


def run_directly(lab: Lab, args, names: list[str]) -> int:
    """The chosen points in this process, or (--backtrace) in this script
    run again under gdb, which prints the native stack where it stops."""
    if args.backtrace:
        argv = [a for a in sys.argv[1:] if a != "--backtrace"] + ["--direct", "--out",
                                                                     str(args.out)]
        print(under_gdb(argv))
        return 0
    context = Context(lab, args.libraries)
    context.objects()  # loaded first, as a campaign's parent does
    # A campaign's child runs under a limit of its address space, which
    # changes what some libraries allocate (oneDNN among them).
    limit_child(status_bytes("VmSize") + (args.memory_mb << 20))
    for name in names:
        entry = context.entries[name]
        for mode in args.modes:
            references = References(context, entry, mode in FIRST)
            if mode in FIRST:
                context.references[name] = reference_elsewhere(context, entry)
            else:
                references.get(0)
            if mode == "limit":
                count = len(LIMITS)
            elif mode in FIRST:
                # Nothing may run before a first use: the points as given.
                count = 1 + max(int(p) for p in args.points.replace(":", ",").split(",") if p)
            else:
                count = count_allocations(entry, context.objects(), MODES[mode][0],
                                          context.libraries)
            for n in choose_points(count, args, random.Random(args.seed)):
                print(json.dumps({"entry": name, "mode": mode, "count": count,
                                  **run_point(context, entry, references, mode, n)}),
                      flush=True)
    return 0


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    prepare(args)
    reexec_preloaded(args)
    lab_models = import_lab(args.build)
    import allocation_entries

    entries = allocation_entries.all_entries(sys.modules["_lintara"], lab_models,
                                             Lab(lab_models, args.out, args.out).rows)
    if args.list:
        for entry in entries.values():
            print(f"{entry.group:5} {entry.name}{'  (fresh inputs)' if entry.fresh else ''}")
        return 0
    plans = [plan.split("|") for plan in args.plan] or [[args.entries, ",".join(args.modes),
                                                         args.points]]
    chosen = {}  # name -> {mode: points spec}
    for patterns, plan_modes, spec in plans:
        for name in chosen_entries(entries, args, patterns):
            for mode in plan_modes.split(","):
                chosen.setdefault(name, {})[mode] = spec
    names = list(chosen)
    if not names or any(m not in MODES for c in chosen.values() for m in c):
        print("no entry chosen, or an unknown mode (--list shows the entries)", file=sys.stderr)
        return 2
    lab = Lab.written(lab_models, args.out)
    if args.backtrace or args.direct:
        return run_directly(lab, args, names)
    print(f"seed {args.seed}; {len(names)} entry points; out {args.out}", file=sys.stderr,
          flush=True)
    campaign = Campaign(lab, args)
    rng = random.Random(args.seed)
    modes = {}
    for name, specs in chosen.items():
        drawn = list(specs)
        if 0 < args.modes_per_entry < len(drawn):
            drawn = sorted(rng.sample(drawn, args.modes_per_entry), key=drawn.index)
        modes[name] = drawn
    counts = campaign.count(names, modes)
    jobs = []
    for name in names:
        for mode in modes[name]:
            if mode not in counts.get(name, {}):
                continue
            count = counts[name][mode]
            points = choose_points(count, args, rng, chosen[name][mode])
            # A first use is a process's first call: a child per point.
            chunk = 1 if mode in FIRST else CHUNK
            for start in range(0, len(points), chunk):
                jobs.append(Job(name, mode, points[start:start + chunk], count))
    # The longest jobs first, so that the workers finish together.
    jobs.sort(key=lambda j: -len(j.points))
    campaign.run(jobs)
    campaign.log.close()
    seconds = time.monotonic() - campaign.started
    with open(args.out / "summary.txt", "w", encoding="utf-8") as summary:
        for stream in (sys.stdout, summary):
            print_summary(campaign, args, seconds, stream)
    (args.out / "counts.json").write_text(json.dumps(counts, indent=1) + "\n")
    with open(args.out / "findings.jsonl", "w", encoding="ascii") as out:
        for finding in campaign.findings.values():
            out.write(json.dumps(finding) + "\n")
    if args.json:
        for finding in campaign.findings.values():
            print("FINDING " + json.dumps(finding))
    shutil.rmtree(args.out / "scratch", ignore_errors=True)
    return 1 if campaign.findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
