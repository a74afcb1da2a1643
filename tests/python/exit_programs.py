"""A program that ends while daemon threads use the library, in a process
of its own (run by test_exit_matrix.py):

    python -c "import exit_programs; exit_programs.main()" \\
        MODELS PACKAGE THREADS HANDLER TABLE ENDING WAIT

MODELS is a model directory written by lab_models.write_models and PACKAGE
its coreference encoder package. THREADS (keys of THREADS, comma-separated)
says what the daemon threads do, each in a loop, until the program ends:
convert an argument by running Python code, compute, start short calls one
after another, build results while another thread leaves garbage whose
finalizer runs Python code, raise exceptions whose making runs Python
code that calls the library again (Nesting), or load objects that own a
transformer package and let go of them (both without the lock). HANDLER says whether the program's atexit handler is
registered "before" or "after" the library is imported. TABLE says whether
the interpreter's table of exit functions (Py_AtExit, 32 slots) is "free"
or "full" when the library is imported, as other extension modules may have
filled it. The main thread lets the threads run for WAIT seconds, then ends
as ENDING (a key of ENDINGS) says.

The handler makes a library call of its own and then flushes a queue the
way a shutdown hook does: it puts a job on a queue that a daemon worker
serves with a library call, and waits until the job is done (for good if
the worker never gets to it). It prints "handler call ok" and "flush ok"
when the results equal those the program computed before its threads
started.

And a program whose first import of the library runs on a daemon thread
while the main thread ends (first_import_main):

    python -c "import exit_programs; exit_programs.first_import_main()" \\
        FINALIZERS ENDING MOMENT

FINALIZERS is "none" or "finalizers": garbage whose finalizer lets the
interpreter lock go runs at nearly every collection of the import, with the
collector's threshold at 1, so that the interpreter ends the importing thread
in the middle of the import; the main thread ends (as ENDING says) once
MOMENT finalizers have run (or the import is done), and without finalizers
after MOMENT seconds. At exit it prints whether the import was done and how
many finalizers had run ("exit during the import after N finalizers", or
"after the import")."""

import atexit
import collections.abc
import gc
import itertools
import os
import queue
import sys
import tempfile
import threading
import time
from collections import UserList

# A __getitem__ or __index__ that lets the interpreter lock go for a moment,
# as one that reads a file or a socket does.
HOOK_SLEEP = 0.0002


class SlowList(UserList):
    def __getitem__(self, index):
        time.sleep(HOOK_SLEEP)
        return super().__getitem__(index)


class LazyWords(collections.abc.Sequence):
    """Words stored in a file as fixed-width records, each read from the
    file when it is asked for."""

    WIDTH = 24

    def __init__(self, words):
        handle, path = tempfile.mkstemp()
        os.write(handle, b"".join(w.encode().ljust(self.WIDTH) for w in words))
        os.unlink(path)
        self.handle, self.count = handle, len(words)

    def __len__(self):
        return self.count

    def __getitem__(self, index):
        if not 0 <= index < self.count:
            raise IndexError(index)
        return os.pread(self.handle, self.WIDTH, index * self.WIDTH).decode().rstrip()


class SlowId:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        time.sleep(HOOK_SLEEP)
        return self.value


class Litter:
    """Garbage in a reference cycle whose finalizer runs Python code: the
    collector runs it on whichever thread allocates when a collection is
    due, a library call building its result among them."""

    def __init__(self):
        self.me = self

    def __del__(self):
        time.sleep(0.001)


def litter():
    while True:
        Litter()
        time.sleep(0.0005)


def converting(kind):
    def calls(lab):
        from lab_models import words
        if kind == "userlist":
            items = words(2)
            return [lambda: lab["wordpiece"].encode(SlowList(items))] * 2
        if kind == "lazy":
            reader = LazyWords(words(5))
            return [lambda: lab["morphseg"].segment_many(reader)] * 2
        ids = [SlowId(2)] + [SlowId(12 + i % 30) for i in range(40)] + [SlowId(3)]
        return [lambda: lab["encoder"].encode_ids(ids)] * 2
    return calls


def computing(lab):
    from lab_models import distinct_words, text, words
    return [
        lambda: lab["pipeline"]([text(2)] * 400),
        lambda: lab["processors"]["pos"].bulk_process(
            [lab["prerequisites"]["pos"](text(2))] * 3000),
        lambda: lab["charlm"].encode(words(20000)),
        lambda: lab["wordpiece"].encode(distinct_words(20000)),
        lambda: lab["coref"].resolve(words(3000), [i // 7 for i in range(len(words(3000)))]),
    ]


def starting(lab):
    return [
        lambda: lab["pipeline"]("Ada wrote."),
        lambda: lab["wordpiece"].encode(["the", "cat"]),
        lambda: lab["charlm"].encode(["ab"]),
        lambda: lab["morphseg"].segment("ab"),
    ]


def finalizing(lab):
    from _lintara import Pipeline, ProcessorNotImplementedError
    from lab_models import text, words
    # Results of more lists and dicts than the interpreter keeps for reuse,
    # so that building them allocates.
    document = lab["prerequisites"]["pos"](text(40))
    unloaded = Pipeline("en", "tokenize")

    def refused():
        try:
            unloaded("x")
        except ProcessorNotImplementedError:
            pass

    threading.Thread(target=litter, daemon=True).start()
    return [lambda: lab["charlm"].encode(words(100)), document.to_dict, refused]


def loading(lab):
    """Loads, and lets go of at once, an encoder of a package of many
    folders (whose removal takes a while), a coreference plan and a
    pipeline's processor that outlives its pipeline."""
    import pathlib
    from _lintara import CorefPlan, Pipeline, TransformerEncoder
    from fixtures.package_variants import Blob, model_folder, stored_entries, write_zip
    from fixtures.transformer_packages import SMALL_VOCABULARY
    package, models = lab["package"], lab["models"]
    model = model_folder(package)
    many = write_zip(pathlib.Path(tempfile.mkdtemp()) / "many.pt2", stored_entries(package) +
                     [(f"{model}f{i}/x", Blob.stored(b"x")) for i in range(200)])
    coref = pathlib.Path(models) / "1.14.0" / "en" / "coref"
    return [lambda: TransformerEncoder(many, SMALL_VOCABULARY), lambda: CorefPlan(coref),
            lambda: Pipeline("en", "tokenize,coref", model_dir=models).processors[1]]


# What Nesting's code calls: letting the lock go (a plan's call, a pipeline
# run, a constructor that loads) or holding it (a property that builds a
# list, to_dict).
NESTED_CALLS = ("segment_many", "pipeline", "constructor", "property", "to_dict")
NESTINGS = ("init", "finalizer")
# The Nesting of the calling thread.
ON_THREAD = threading.local()


class Nesting:
    """A call that raises one of the module's exceptions (TransformerError),
    where Python code runs while the module makes the exception and calls the
    module again: the class's Python __init__ ("init"), or the finalizer of a
    piece of the program's garbage that a collection runs then ("finalizer":
    from the first call on, the collector's threshold is 1, so that making
    the exception starts one).
    At depth 1 that code makes a nested call (of CALLS, each in turn); at a
    greater depth it raises again, and the __init__ of that exception goes one
    level down. `made` counts the nested calls made while an exception was
    made, `deepest` the deepest level reached."""

    IDS, MASK = [2, 12, 3], [1, 1]

    def __init__(self, lab, how, calls, depth):
        from _lintara import Pipeline, TransformerError
        from lab_models import text, words
        self.lab, self.how, self.depth = lab, how, depth
        document = lab["pipeline"](text(2))
        segment_words = words(5)
        every = {
            "segment_many": lambda: lab["morphseg"].segment_many(segment_words),
            "pipeline": lambda: lab["pipeline"]("Ada wrote."),
            "constructor": lambda: Pipeline("en", "tokenize,pos", model_dir=lab["models"]),
            "property": lambda: document.coref,
            "to_dict": document.to_dict,
        }
        self.calls = [every[name] for name in calls]
        self.turn = itertools.count()
        self.level = 0
        self.raising = False
        self.made = 0
        self.deepest = 0
        # The class is changed only where it nests.
        if how == "init" or depth > 1:
            TransformerError.__init__ = nesting_init

    def __call__(self):
        """Raises and catches the exception (after leaving garbage, for a
        finalizer to nest)."""
        ON_THREAD.nesting = self
        if self.how == "finalizer":
            if gc.get_threshold()[0] != 1:
                # What the program made so far is left out of every
                # collection, which stays short.
                gc.freeze()
                gc.set_threshold(1)
            NestingLitter()
        self.raising = True
        try:
            self.raise_and_catch()
        finally:
            self.raising = False

    def raise_and_catch(self):
        try:
            self.lab["encoder"].encode_ids(self.IDS, self.MASK)
        except RuntimeError:
            pass

    def nest(self):
        """One level down: the nested call at the last level, else another
        exception."""
        self.level += 1
        self.deepest = max(self.deepest, self.level)
        try:
            if self.level < self.depth:
                self.raise_and_catch()
            else:
                self.calls[next(self.turn) % len(self.calls)]()
                self.made += 1
        finally:
            self.level -= 1


def nesting_init(error, *args):
    RuntimeError.__init__(error, *args)
    nesting = getattr(ON_THREAD, "nesting", None)
    if nesting is not None and nesting.raising and (nesting.how == "init" or nesting.level > 0):
        nesting.nest()


class NestingLitter:
    """Garbage in a reference cycle whose finalizer nests when a collection
    runs it while the thread that left it raises (no collection starts while
    an exception propagates: then, while the module makes it)."""

    def __init__(self):
        self.me = self
        self.nesting = ON_THREAD.nesting
        self.thread = threading.get_ident()

    def __del__(self):
        nesting = self.nesting
        if threading.get_ident() == self.thread and nesting.raising and nesting.level == 0:
            nesting.nest()


def nesting(lab):
    """Every nesting and depth, each nested call in turn."""
    return [Nesting(lab, how, NESTED_CALLS, depth) for how in NESTINGS for depth in (1, 2, 3)]


THREADS = {
    "converting-userlist": converting("userlist"),
    "converting-lazy": converting("lazy"),
    "converting-index": converting("index"),
    "computing": computing,
    "starting": starting,
    "finalizing": finalizing,
    "nesting": nesting,
    "loading": loading,
}


def end_of_program():
    pass


def exit_zero():
    sys.exit(0)


def unhandled_exception():
    raise RuntimeError("the program ends here")


ENDINGS = {"end": end_of_program, "sys.exit": exit_zero, "exception": unhandled_exception}
STATUS = {"end": 0, "sys.exit": 0, "exception": 1}


TABLES = ("free", "full")


def fill_exit_table():
    """Takes every free slot of the interpreter's table of exit functions
    with a C function that is harmless at exit."""
    import ctypes
    register = ctypes.pythonapi.Py_AtExit
    register.argtypes = [ctypes.c_void_p]
    harmless = ctypes.cast(ctypes.CDLL(None).tzset, ctypes.c_void_p)
    for _ in range(1000):
        if register(harmless) != 0:
            return
    raise AssertionError("the table of exit functions does not fill")


class ShutdownHook:
    """The atexit handler: a call of its own, then a job for the worker."""

    def __init__(self):
        self.jobs = queue.Queue()

    def start(self, lab):
        from lab_models import text
        self.call = lambda: lab["pipeline"](text(1)).to_conll()
        self.expected = self.call()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            job = self.jobs.get()
            job.append(self.call())
            self.jobs.task_done()

    def __call__(self):
        print("handler call", "ok" if self.call() == self.expected else "differs", flush=True)
        job = []
        self.jobs.put(job)
        self.jobs.join()
        print("flush", "ok" if job == [self.expected] else "differs", flush=True)


def main():
    models, package, threads, handler, table, ending, wait = sys.argv[1:]
    if table == "full":
        fill_exit_table()
    hook = ShutdownHook()
    if handler == "before":
        assert "_lintara" not in sys.modules
        atexit.register(hook)
    from lab_models import open_lab
    lab = open_lab(models, package)
    lab["models"], lab["package"] = models, package
    hook.start(lab)
    if handler == "after":
        atexit.register(hook)

    def loop(call):
        started.wait()
        while True:
            call()

    calls = [call for kind in threads.split(",") for call in THREADS[kind](lab)]
    started = threading.Barrier(len(calls) + 1)
    for call in calls:
        threading.Thread(target=loop, args=(call,), daemon=True).start()
    started.wait()
    time.sleep(float(wait))
    ENDINGS[ending]()


class FirstImport:
    """The import on a daemon thread: `importing` until it is done; `ended`
    is set when the main thread is to end (the finalizer of the moment, or
    the import done). With finalizers, the thread leaves an ImportLitter
    behind before it imports."""

    def __init__(self, moment, finalizers):
        self.moment = moment
        self.with_finalizers = finalizers
        self.thread = None
        self.importing = True
        self.finalizers = 0
        self.ended = threading.Event()

    def run(self):
        self.thread = threading.get_ident()
        if self.with_finalizers:
            ImportLitter(self)
        import _lintara  # noqa: F401
        self.importing = False
        self.ended.set()


class ImportLitter:
    """Garbage in a reference cycle whose finalizer, while the import runs,
    leaves a piece of its kind behind for the next collection and, on the
    importing thread, lets the interpreter lock go for a moment (as one that
    closes a file or a socket does), long enough for a thread that waits for
    it to take it. (Run on another thread, it lets nothing go: a collection
    that a finalizer holds up holds up every other.) It reaches nothing
    through the module's globals, which are gone late in the interpreter's
    finalisation, and does nothing once that began."""

    def __init__(self, first):
        self.me = self
        self.first = first

    def __del__(self, sleep=time.sleep, pause=HOOK_SLEEP, finalizing=sys.is_finalizing,
                thread=threading.get_ident):
        first = self.first
        if finalizing() or not first.importing:
            return
        if thread() == first.thread:
            first.finalizers += 1
            if first.finalizers == first.moment:
                first.ended.set()
            sleep(pause)
        type(self)(first)


def first_import_main():
    finalizers, ending, moment = sys.argv[1:]
    # What ends the process, and its stack, written for binding_library_death
    # (the test library is preloaded: first_import_env).
    import failing_allocations
    failing_allocations.report_deaths()
    # Loaded, not imported: the system loader's part (libtorch's static
    # objects), which holds the interpreter lock throughout, is done here, so
    # that the moments of the exit fall among the import's own steps.
    import ctypes
    import importlib.util
    ctypes.CDLL(importlib.util.find_spec("_lintara").origin)
    first = FirstImport(int(moment) if finalizers == "finalizers" else None,
                        finalizers == "finalizers")

    def at_exit():
        if first.importing:
            print("exit during the import after", first.finalizers, "finalizers", flush=True)
        else:
            print("exit after the import", flush=True)

    atexit.register(at_exit)
    if finalizers == "finalizers":
        # What the program made so far is left out of every collection.
        gc.freeze()
        gc.set_threshold(1)
    threading.Thread(target=first.run, daemon=True).start()
    if finalizers == "finalizers":
        first.ended.wait()
    else:
        time.sleep(float(moment))
    ENDINGS[ending]()


ALLOCATORS = ("pymalloc", "debug")


def first_import_env(env, allocator):
    """`env` for a first_import_main process: the test library that reports
    deaths preloaded, and the interpreter's allocator (ALLOCATORS: the
    debug one ends the process when memory is freed without the lock)."""
    import failing_allocations
    env = failing_allocations.preloaded_env(env)
    env.pop("PYTHONMALLOC", None)
    if allocator == "debug":
        env["PYTHONMALLOC"] = "debug"
    return env


# The binding library's functions in which the interpreter's exit may end
# the importing thread (a finalizer that a collection runs there lets the
# lock go) with the process: its registrations of classes, functions and
# properties, which may not throw, and, inside its set-up (nb_module_exec),
# its making of its metaclass and of its state (init_internals, whose own
# reference to its module's name the unwinding lets go of without the lock
# when the thread ends as that module is made).
BINDING_ENDINGS = ("nanobind::detail::nb_type_new(", "nanobind::detail::nb_func_new(",
                    "nanobind::detail::property_install(",
                    "nanobind::detail::property_install_static(",
                    "nanobind::detail::nb_type_create_metaclass(",
                    "nanobind::detail::init_internals(")
BINDING_EXIT_HANDLER = "nanobind::detail::internals_cleanup()"


def binding_library_death(stderr, module):
    """The death of a first_import_main process that is the binding
    library's own, as the README lists it, named; None for any other (or
    none). The interpreter ends the importing thread inside one of the
    binding library's functions of BINDING_ENDINGS: the unwinding ends in
    std::terminate in one that may not throw, or, on its way, the library's
    own frames let go of references without the lock (a crash; the debug
    allocator's end); or the process's exit handlers run first, and the
    binding library's own (internals_cleanup) crashes on the record of the
    class that the stopped thread was making (its table holds the class's
    entry with no record yet)."""
    from import_points import binding_library_run, death
    ended = death(stderr, module)
    if ended is None:
        return None
    what, names = ended
    own = [name for name in names if not name.startswith("[")]
    if own[:1] == [BINDING_EXIT_HANDLER]:
        return f"{what} in {BINDING_EXIT_HANDLER}"
    run = binding_library_run(names)
    if run is None or not any(name.startswith(BINDING_ENDINGS) for name in run):
        return None
    internal = [name for name in run if name.startswith("nanobind::detail::")]
    return f"{what} in {(internal or run)[-1].split('(')[0]}"
