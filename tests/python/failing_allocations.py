"""Failing C++ allocations on request, in a process that runs with the
test-only library liblintara_failing_allocations.so preloaded (built beside
_lintara; `preloaded_env()` gives a child's environment).

    with failing(n):            # the n-th allocation (from 0) of this thread fails
        call()
    with failing(n, persistent=True):   # ... and every one after it
        call()
    count = allocations(call)   # how many allocations a call makes
    with failing(n, MALLOC, libraries=("libpcre2",)):   # PCRE2's n-th malloc
        call()

Only the thread that arms it sees failures; the kinds are operator new
(NEW), the aligned C functions (ALIGNED: posix_memalign, where ATen's CPU
allocator and oneDNN take their buffers, aligned_alloc, memalign), both
(BOTH), and malloc, calloc, realloc and reallocarray called from the
libraries chosen (MALLOC; by default LIBRARIES, the libraries underneath,
the module and the interpreter), told by the caller's shared object; and
the allocation with which the C library records the destructor of a
thread_local object of one of the libraries chosen (TLS_DESTRUCTOR), on a
thread's first use of the object: the C library ends the process when it
fails; and the interpreter's own allocators (PYTHON: PyMem_RawMalloc,
PyMem_Malloc, PyObject_Malloc and their calloc and realloc), counted on the
armed thread alone.

`report_deaths()` has std::terminate and the signals that end a process
write what ended it and the stack (`death_report` reads them back)."""

import contextlib
import ctypes
import os
from pathlib import Path

NEW = 1
ALIGNED = 2
BOTH = NEW | ALIGNED
MALLOC = 4
TLS_DESTRUCTOR = 8
PYTHON = 16

# Parts of the file names of the libraries whose malloc-family calls MALLOC
# fails by default: libtorch, c10, the OpenMP runtime, PCRE2, ICU, zlib, the
# system loader (its own allocations after start-up go through malloc), the
# C++ runtime, the C library (fopen, opendir, strdup ... on behalf of their
# callers), the module itself and the interpreter ("<main>": the program).
LIBRARIES = ("libtorch_cpu", "libtorch.so", "libc10", "libgomp", "libpcre2", "libicu", "libz.",
             "ld-linux", "libstdc++", "libc.so", "_lintara", "libpython", "<main>")

NAME = "liblintara_failing_allocations.so"


def library_path():
    """The library, beside the _lintara module that the import path finds."""
    import importlib.util
    spec = importlib.util.find_spec("_lintara")
    return Path(spec.origin).parent / NAME


def preloaded_env(env=None):
    """`env` (or this process's environment) with the library preloaded."""
    env = dict(os.environ if env is None else env)
    preload = env.get("LD_PRELOAD", "")
    env["LD_PRELOAD"] = f"{library_path()} {preload}".strip()
    return env


def run_preloaded(module):
    """Ends this process by running `module.main()` again in its place with
    the library preloaded, unless it is preloaded already (then returns)."""
    import sys
    if NAME in os.environ.get("LD_PRELOAD", ""):
        return
    os.execve(sys.executable,
              [sys.executable, "-c", f"import {module}; {module}.main()", *sys.argv[1:]],
              preloaded_env())


def _library():
    library = ctypes.CDLL(str(library_path()))
    library.failing_allocations_arm.argtypes = [ctypes.c_long, ctypes.c_int, ctypes.c_int]
    library.failing_allocations_callers.argtypes = [ctypes.c_char_p]
    library.failing_allocations_callers.restype = ctypes.c_int
    library.failing_allocations_disarm.restype = ctypes.c_long
    library.failing_allocations_failed.restype = ctypes.c_long
    return library


_lib = None


def lib():
    global _lib
    if _lib is None:
        if NAME not in os.environ.get("LD_PRELOAD", ""):
            raise RuntimeError(f"{NAME} is not preloaded into this process")
        _lib = _library()
    return _lib


def callers(libraries=LIBRARIES):
    """Chooses, for this thread, the libraries whose malloc-family calls
    MALLOC counts (those loaded now); returns how many code segments
    matched."""
    return lib().failing_allocations_callers(",".join(libraries).encode())


def arm(n, kinds=NEW, persistent=False, libraries=LIBRARIES):
    if kinds & (MALLOC | TLS_DESTRUCTOR):
        callers(libraries)
    if kinds & PYTHON:
        # With the interpreter lock held, as the interpreter asks.
        wrap = ctypes.PyDLL(str(library_path())).failing_allocations_wrap_python
        if not wrap():
            raise RuntimeError("the interpreter's allocators cannot be found")
    lib().failing_allocations_arm(n, kinds, int(persistent))


def disarm():
    """Stops failing; returns the allocations counted since arming."""
    return lib().failing_allocations_disarm()


def failed():
    """How many allocations were failed since the thread was last armed."""
    return lib().failing_allocations_failed()


@contextlib.contextmanager
def failing(n, kinds=NEW, persistent=False, libraries=LIBRARIES):
    arm(n, kinds, persistent, libraries)
    try:
        yield
    finally:
        disarm()


def report_deaths():
    """From now on std::terminate and the signals that end a process write
    what death_report reads."""
    lib().failing_allocations_report_deaths()


def death_report(stderr):
    """(what ended the process: "terminate <mangled type of the exception in
    flight>" or "signal <number>", the stack's frames from the innermost as
    (object path, offset in it)) as written in `stderr` after
    report_deaths(); None when nothing was written."""
    lines = stderr.splitlines()
    starts = [i for i, line in enumerate(lines) if line.startswith(("terminate: ", "signal: "))]
    if not starts:
        return None
    what, _, detail = lines[starts[-1]].partition(": ")
    if what == "signal":
        detail = str(int(detail, 16))
    frames = []
    for line in lines[starts[-1] + 1:]:
        if not line.startswith("frame: "):
            break
        offset, _, path = line[len("frame: "):].partition(" ")
        frames.append((path, int(offset, 16) if offset != "?" else None))
    return f"{what} {detail}", frames


def allocations(call, kinds=NEW, libraries=LIBRARIES):
    """How many allocations of `kinds` `call()` makes on this thread."""
    arm(1 << 62, kinds, libraries=libraries)
    try:
        call()
    finally:
        count = disarm()
    return count
