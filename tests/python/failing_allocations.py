"""Failing C++ allocations on request, in a process that runs with the
test-only library liblintara_failing_allocations.so preloaded (built beside
_lintara; `preloaded_env()` gives a child's environment).

    with failing(n):            # the n-th allocation (from 0) of this thread fails
        call()
    with failing(n, persistent=True):   # ... and every one after it
        call()
    count = allocations(call)   # how many allocations a call makes

Only the thread that arms it sees failures; the kinds are operator new
(NEW), posix_memalign (ALIGNED: ATen's CPU allocator, oneDNN) or both."""

import contextlib
import ctypes
import os
from pathlib import Path

NEW = 1
ALIGNED = 2
BOTH = NEW | ALIGNED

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


def _library():
    library = ctypes.CDLL(str(library_path()))
    library.failing_allocations_arm.argtypes = [ctypes.c_long, ctypes.c_int, ctypes.c_int]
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


def arm(n, kinds=NEW, persistent=False):
    lib().failing_allocations_arm(n, kinds, int(persistent))


def disarm():
    """Stops failing; returns the allocations counted since arming."""
    return lib().failing_allocations_disarm()


def failed():
    """How many allocations were failed since the thread was last armed."""
    return lib().failing_allocations_failed()


@contextlib.contextmanager
def failing(n, kinds=NEW, persistent=False):
    arm(n, kinds, persistent)
    try:
        yield
    finally:
        disarm()


def allocations(call, kinds=NEW):
    """How many allocations of `kinds` `call()` makes on this thread."""
    arm(1 << 62, kinds)
    try:
        call()
    finally:
        count = disarm()
    return count
