"""Running out of memory inside the libraries underneath, each case in a
process of its own (run by test_library_memory.py through child_cases):

    python -c "import library_memory; library_memory.main()" MODELS PACKAGE CASE

MODELS is a model directory written by lab_models.write_models with the
transformer encoder's vocabulary beside it (vocabulary.json),
PACKAGE a transformer package, CASE a key of CASES. The process starts
itself again with the failing-allocation library preloaded, whose malloc
mode fails the malloc, calloc and realloc calls of the libraries chosen.
Prints one JSON object as its last line; a process that the C library or
the system loader ends prints nothing of it."""

import ctypes
import errno
import json
import struct
import sys
import threading
from pathlib import Path

import _lintara as L
import failing_allocations
from child_cases import in_fork
from failing_allocations import MALLOC, TLS_DESTRUCTOR, failed, failing

# The system loader's own allocations after start-up (thread-local storage
# of libraries loaded at run time among them) go through malloc.
LOADER = ("ld-linux",)

TEXT = "The cat sat on the mat. Write to ada@example.com or see www.example.org today."

PT_TLS = 7


def thread_local_segments(path):
    """The sizes of the thread-local storage segments of the 64-bit ELF
    file at `path` (a library loaded at run time gets that storage from the
    system loader on each thread's first use of it)."""
    with open(path, "rb") as elf:
        header = elf.read(64)
        if header[:4] != b"\x7fELF" or header[4] != 2:
            raise ValueError(f"{path} is not a 64-bit ELF file")
        offset, = struct.unpack_from("<Q", header, 32)
        size, count = struct.unpack_from("<HH", header, 54)
        elf.seek(offset)
        table = elf.read(size * count)
    return [struct.unpack_from("<Q", table, i * size + 40)[0] for i in range(count)
            if struct.unpack_from("<I", table, i * size)[0] == PT_TLS]


def outcome_of(call):
    try:
        return ["result", call()]
    except MemoryError as error:
        return ["MemoryError", str(error)]
    except BaseException as error:  # noqa: BLE001 - reported, judged by the test
        return [type(error).__name__, str(error)]


def tokenizer_patterns(models, package):
    """The tokenizer's first run in a process with each malloc of PCRE2 (its
    patterns' compilation, JIT compilation and matching state) failing in
    turn, each in a fork of a process that never ran the tokenizer: the run
    gives its result or MemoryError, and the next run in the same process
    gives the result."""
    tokenizer = L.TokenizeProcessor(Path(models) / "1.14.0" / "en" / "tokenize")

    def tokenized():
        return tokenizer.process(L.Document(TEXT)).to_dict()

    reference = in_fork(tokenized)

    def count():
        return failing_allocations.allocations(tokenized, MALLOC, ("libpcre2",))

    points = in_fork(count)
    bad = []
    for n in range(points):
        def point():
            with failing(n, MALLOC, libraries=("libpcre2",)):
                first = outcome_of(tokenized)
            return [first, outcome_of(tokenized)]

        first, after = in_fork(point)
        if first[0] not in ("result", "MemoryError") or (
                first[0] == "result" and first[1] != reference):
            bad.append([n, first])
        if after != ["result", reference]:
            bad.append([n, "after", after])
    return {"points": points, "bad": bad}


def loading_a_package(models, package):
    """A transformer package loaded with each malloc of the system loader
    failing in turn (each in a fork): MemoryError or the loaded encoder.
    A point where the loader makes the model library's thread-local storage
    ends the process (status 127), as the loader does; such points are
    counted apart."""
    vocabulary = json.loads((Path(models) / "vocabulary.json").read_text())

    def load():
        return len(L.TransformerEncoder(Path(package), vocabulary).encode(["hello"]))

    points = in_fork(lambda: failing_allocations.allocations(load, MALLOC, LOADER))
    bad, ended = [], []
    for n in range(points):
        def point():
            with failing(n, MALLOC, libraries=LOADER):
                return outcome_of(load)

        outcome = in_fork(point)
        if isinstance(outcome, dict):
            ended.append([n, outcome["ended"]])
        elif outcome[0] not in ("result", "MemoryError"):
            bad.append([n, outcome])
    return {"points": points, "bad": bad, "ended": ended}


def first_calls_on_the_main_thread(models, package, libraries):
    """The first computing calls of a process that loaded a transformer
    encoder and a morpheme segmenter (the module's thread-local state
    would be made now, and the OpenMP runtime's settings of the thread at
    ATen's first parallel work), with every malloc of `libraries` failing."""
    vocabulary = json.loads((Path(models) / "vocabulary.json").read_text())
    encoder = L.TransformerEncoder(Path(package), vocabulary)
    segmenter = L.MorphSegPlan(Path(models) / "1.14.0" / "en" / "morphseg")

    def calls():
        return [segmenter.segment("walked"), len(encoder.encode(["hello", "world"]))]

    with failing(0, MALLOC, persistent=True, libraries=libraries):
        outcome = outcome_of(calls)
        failures = failed()
    return {"outcome": outcome, "failures": failures, "again": outcome_of(calls)}


def throw_a_cpp_exception():
    """Has the module throw (and translate) a C++ exception on this thread,
    so that the C++ runtime's thread-local storage for exceptions is made."""
    try:
        L.Document("a").sentences[3]
    except IndexError:
        pass


def first_call_on_a_thread(path, libraries):
    """On a new thread that used the libraries underneath first (their
    thread-local storage is theirs: a C++ exception, the C++ runtime's, and
    loading a segmenter from `path`, libtorch's): the segmenter's first call
    with every malloc of `libraries` failing, how many failed, and the next
    call on the thread."""
    report = {}

    def thread():
        throw_a_cpp_exception()
        plan = L.MorphSegPlan(path)
        with failing(0, MALLOC, persistent=True, libraries=libraries):
            report["outcome"] = outcome_of(lambda: plan.segment("walked"))
        report["failures"] = failed()
        report["again"] = outcome_of(lambda: plan.segment("walked"))

    worker = threading.Thread(target=thread)
    worker.start()
    worker.join()
    return report


def first_call_on_a_new_thread(models, package):
    """The first computing call of a new thread, with every allocation of the
    system loader failing, after the thread used the libraries underneath."""
    path = Path(models) / "1.14.0" / "en" / "morphseg"
    report = first_call_on_a_thread(path, LOADER)
    report["main"] = outcome_of(lambda: L.MorphSegPlan(path).segment("walked"))
    return report


def a_check_past_the_first_keys(models, package):
    """A new thread's first call that installs an interruption check (a
    plan's load, which runs without the interpreter lock as a computing
    call does) where the module's key of interruption checks lies past the
    first block of keys (the threads library then allocates a block for the
    thread when a value is first set), with every malloc of the C library
    failing: MemoryError before the load begins, and the thread's next load
    and call give the result."""
    libc = ctypes.CDLL(None)
    for _ in range(40):
        key = ctypes.c_uint()
        if libc.pthread_key_create(ctypes.byref(key), None) != 0:
            raise OSError("pthread_key_create")
    path = Path(models) / "1.14.0" / "en" / "morphseg"
    report = {}

    def thread():
        throw_a_cpp_exception()
        with failing(0, MALLOC, persistent=True, libraries=("libc.so",)):
            report["outcome"] = outcome_of(lambda: L.MorphSegPlan(path).segment("walked"))
        report["failures"] = failed()
        report["again"] = outcome_of(lambda: L.MorphSegPlan(path).segment("walked"))

    worker = threading.Thread(target=thread)
    worker.start()
    worker.join()
    return report


class _Filter(ctypes.Structure):
    _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte), ("jf", ctypes.c_ubyte),
                ("k", ctypes.c_uint)]


class _Program(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(_Filter))]


# x86-64 system call numbers; newfstatat is stat's form of the call, and
# fstat's with the flag AT_EMPTY_PATH.
OPEN, OPENAT, STAT, FSTAT, NEWFSTATAT = 2, 257, 4, 5, 262
AT_EMPTY_PATH = 0x1000
# The system calls that fail: name -> (numbers that fail, and whether
# newfstatat fails with the flag AT_EMPTY_PATH set (True) or clear (False),
# or not at all (None)).
SYSTEM_CALLS = {"open": ((OPEN, OPENAT), None), "fstat": ((FSTAT,), True),
                "stat": ((STAT,), False)}


def kernel_out_of_memory(call):
    """Makes every later `call` system call of this process (SYSTEM_CALLS)
    fail with ENOMEM, as when the kernel lacks the memory for it (a filter
    of the kernel's, which cannot be taken back: for a fork)."""
    numbers, empty_path = SYSTEM_CALLS[call]
    ld, jeq, and_, ret = 0x20, 0x15, 0x54, 0x06
    # The checks, then "allow" and "fail"; a jump counts the instructions
    # it passes over.
    checks = [("ld", 0)] + [("fail if", n) for n in numbers]
    if empty_path is not None:
        checks += [("allow unless", NEWFSTATAT), ("ld", 16 + 3 * 8), ("and", AT_EMPTY_PATH),
                   ("fail if", AT_EMPTY_PATH if empty_path else 0)]
    program = []
    for i, (kind, k) in enumerate(checks):
        to_allow = len(checks) - i - 1  # "allow" follows the last check
        if kind == "ld":
            program.append(_Filter(ld, 0, 0, k))
        elif kind == "and":
            program.append(_Filter(and_, 0, 0, k))
        elif kind == "fail if":
            program.append(_Filter(jeq, to_allow + 1, 0, k))
        else:
            program.append(_Filter(jeq, 0, to_allow, k))
    program += [_Filter(ret, 0, 0, 0x7FFF0000), _Filter(ret, 0, 0, 0x00050000 | errno.ENOMEM)]
    filters = (_Filter * len(program))(*program)
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(38, 1, 0, 0, 0) != 0:  # PR_SET_NO_NEW_PRIVS
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_NO_NEW_PRIVS)")
    if libc.prctl(22, 2, ctypes.byref(_Program(len(program), filters)), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_SECCOMP)")


def system_calls(models, package):
    """Loading with a system call failing for lack of the kernel's memory,
    each in a fork: reading a bundle's manifest and the model index (open,
    fstat), looking up a bundle's directory and a transformer package
    (stat)."""
    en = Path(models) / "1.14.0" / "en"
    vocabulary = json.loads((Path(models) / "vocabulary.json").read_text())
    calls = {
        "ModelBundle": lambda: L.ModelBundle(en / "tokenize"),
        "Pipeline": lambda: L.Pipeline("en", "tokenize", model_dir=Path(models)),
        "TransformerEncoder": lambda: L.TransformerEncoder(Path(package), vocabulary),
    }
    cases = [("open", "ModelBundle"), ("open", "Pipeline"), ("fstat", "ModelBundle"),
             ("fstat", "Pipeline"), ("stat", "ModelBundle"), ("stat", "TransformerEncoder")]
    report = {}
    for failing_call, name in cases:
        def case():
            kernel_out_of_memory(failing_call)
            return outcome_of(lambda: type(calls[name]()).__name__)
        report[f"{name} ({failing_call})"] = in_fork(case)
    return report


# Processor classes by processor name.
PROCESSORS = {"tokenize": "TokenizeProcessor", "mwt": "MWTProcessor", "lemma": "LemmaProcessor",
              "pos": "POSProcessor", "depparse": "DepparseProcessor", "ner": "NERProcessor",
              "sentiment": "SentimentProcessor", "constituency": "ConstituencyProcessor",
              "coref": "CorefProcessor", "langid": "LangIDProcessor",
              "morphseg": "MorphSegProcessor"}


def first_loads(models, package):
    """Each kind of model loaded first after the import (each processor, the
    character LM and the transformer encoder), with each record of a
    thread_local destructor of the libraries underneath failing in turn,
    each in a fork of a process that has loaded nothing: the C library ends
    the process when it cannot make such a record ("failed to register TLS
    destructor"). By kind: how many the load makes, and the points that
    ended the process. (A transformer package's own library, which the load
    brings in, records its own; it is not among the libraries counted.)"""
    en = Path(models) / "1.14.0" / "en"
    vocabulary = json.loads((Path(models) / "vocabulary.json").read_text())
    loads = {name: (lambda name=name, cls=cls: getattr(L, cls)(en / name, False))
             for name, cls in PROCESSORS.items()}
    loads["charlm"] = lambda: L.CharLMPlan(Path(models) / "charlm")
    loads["encoder"] = lambda: L.TransformerEncoder(Path(package), vocabulary)
    report = {}
    for name, load in loads.items():
        records = in_fork(lambda: failing_allocations.allocations(load, TLS_DESTRUCTOR))
        ended = []
        for n in range(records) if isinstance(records, int) else []:
            def point():
                with failing(n, TLS_DESTRUCTOR):
                    return outcome_of(lambda: type(load()).__name__)[0]

            outcome = in_fork(point)
            if isinstance(outcome, dict):
                ended.append([n, outcome])
        report[name] = {"records": records, "ended": ended}
    return report


CASES = {
    "first loads": first_loads,
    "tokenizer patterns": tokenizer_patterns,
    "loading a package": loading_a_package,
    "first calls on the main thread (system loader)":
        lambda models, package: first_calls_on_the_main_thread(models, package, LOADER),
    "first calls on the main thread (OpenMP runtime)":
        lambda models, package: first_calls_on_the_main_thread(models, package, ("libgomp",)),
    "first call on a new thread": first_call_on_a_new_thread,
    "a check past the first keys": a_check_past_the_first_keys,
    "system calls": system_calls,
}


def main():
    failing_allocations.run_preloaded("library_memory")
    models, package, case = sys.argv[1:4]
    print(json.dumps(CASES[case](models, package)), flush=True)
