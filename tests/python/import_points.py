"""Imports of the module with one allocation failed at a time (run by
test_import_points.py):

    python -c "import import_points; import_points.main()" KIND [SEED]

KIND is "translations" (`translations`), "audit" (`audit_events`: an
audit hook that raises at each audit event of the import in turn, instead
of a failed allocation) or a key of KINDS: which allocations fail (operator
new; malloc and its kin called from the module or from the C library on its
behalf, strdup among them; the interpreter's own allocators). The process starts itself
again with liblintara_failing_allocations.so preloaded and loads the
module's shared object (its libraries, its static objects) without
importing it. Each point is then a fork of it, a process in which the
module was never imported: it imports the module with the point's
allocation failing; when that import raised, it imports the module again
with memory available; it reports how each import went and what the module
then does (`usage`), and ends as a program ends, through the interpreter's
exit. The parent classifies the point (`classify`): the import went
through, or raised ImportError or MemoryError and the second import went
through, the module working as after a plain import and the process ending
cleanly; or the process ended in a failure of the binding library's own
(`binding_library_fault`); or anything else, which is the module's.

The interpreter allocates far more than the rest, so its points are the
first PYTHON_FIRST of the import (where the module object and its state
are made) and PYTHON_SAMPLE drawn at random, by SEED, among the others.
Prints one JSON object: the number of points, the points tried by
outcome, the stack of the first point of each outcome that ended the
process, and the seed."""

import ctypes
import gc
import importlib.util
import json
import os
import random
import re
import select
import subprocess
import sys
import tempfile
import time

import failing_allocations
from child_cases import fork_reporting
from failing_allocations import LIBRARIES, MALLOC, NEW, PYTHON

# Which allocations fail, and for MALLOC from which objects' code: the
# module's own (the binding library is linked into it) and the C library's
# on its behalf (strdup).
KINDS = {"operator new": (NEW, LIBRARIES), "malloc": (MALLOC, ("_lintara", "libc.so")),
         "python": (PYTHON, LIBRARIES)}

# PYTHON_SAMPLE in the environment sets the sample's size (every point when
# it is at least their number).
PYTHON_FIRST = 300
PYTHON_SAMPLE = int(os.environ.get("PYTHON_SAMPLE", 300))

# Seconds a point's process may take (it imports twice and exits).
POINT_SECONDS = 120

# The points that run at once.
AT_ONCE = 2


def module_path():
    return importlib.util.find_spec("_lintara").origin


def binding_state_published():
    """Whether the binding library's state for the module's domain is in
    the interpreter's dictionary of its own data, where the binding
    library publishes it once its set-up is done."""
    api = ctypes.pythonapi
    api.PyInterpreterState_Get.restype = ctypes.c_void_p
    api.PyInterpreterState_GetDict.restype = ctypes.py_object
    api.PyInterpreterState_GetDict.argtypes = [ctypes.c_void_p]
    data = api.PyInterpreterState_GetDict(api.PyInterpreterState_Get())
    return any(isinstance(key, str) and key.startswith("__nb_internals_")
               and key.endswith("_lintara__") for key in data)


def usage():
    """What the imported module does: its names, a document through the
    text forms, errors translated into its own classes (with a loading
    note), the standard ones and the binding library's refusal of
    arguments (which lists each overload once)."""
    import _lintara as L
    doc = L.Document.from_dict([[{"id": 1, "text": "Ada", "misc": "SpaceAfter=No"},
                                 {"id": 2, "text": "."}]])
    errors = {}
    calls = {"bundle": lambda: L.ModelBundle("/nonexistent/lintara/pos"),
             "processor": lambda: L.POSProcessor("/nonexistent/lintara/pos"),
             "index": lambda: doc.sentences[3],
             "arguments": lambda: L.Document(1, 2, 3),
             "immutable": lambda: setattr(doc.sentences[0].words[0], "bogus", 1)}
    for name, call in calls.items():
        try:
            call()
            errors[name] = None
        except Exception as error:  # noqa: BLE001 - the error is the result
            own = getattr(L, type(error).__name__, None) is type(error)
            errors[name] = [type(error).__name__, own, str(error),
                            getattr(error, "__notes__", None)]
    return {"names": sorted(dir(L)), "conll": doc.to_conll(), "dict": doc.to_dict(),
            "bound method": type(doc.to_dict).__name__,
            "errors": errors, "published": binding_state_published()}


def described(error):
    """An exception's class and message, and its direct cause's."""
    text = f"{type(error).__name__}: {error}"
    if error.__cause__ is not None:
        text += f" (from {type(error.__cause__).__name__}: {error.__cause__})"
    return text


def import_failing(kinds, libraries, n):
    """Imports the module with allocation n of `kinds` failing; then, when
    that raised, again. What happened, for the parent. The calls that arm
    and disarm the failing allocations allocate too (the interpreter's
    allocators): a point that fails one of theirs is the harness's."""
    report = {}
    try:
        failing_allocations.arm(n, kinds, libraries=libraries)
    except MemoryError:
        failing_allocations.disarm()
        return {"harness": "arming"}
    try:
        import _lintara  # noqa: F401
        first = "imported"
    except BaseException as error:  # noqa: BLE001 - the outcome is reported
        first = described(error)
    try:
        failing_allocations.disarm()
    except MemoryError:
        failing_allocations.disarm()
        if first == "imported":
            return {"harness": "disarming"}
    report["failed"] = failing_allocations.failed()
    report["first"] = first
    return with_a_second_import(report, first)


def with_a_second_import(report, first):
    """`report` once the first import ended with `first`: where that did not
    import, whether the module is in sys.modules and what a second import
    gave; then, where one imported, what the module can do."""
    if first != "imported":
        report["in sys.modules"] = "_lintara" in sys.modules
        try:
            import _lintara  # noqa: F401
            report["second"] = "imported"
        except BaseException as error:  # noqa: BLE001 - the outcome is reported
            report["second"] = described(error)
            return report
    report["usage"] = usage()
    return report


class AuditRefusal(Exception):
    """What the audit hook of `import_refusing_event` raises."""


def audit_hook(refuse_at, names):
    """Installs an audit hook (for good: the interpreter removes none) that,
    once armed (its `arm` set), appends the name of each event to `names`
    and raises AuditRefusal at the event numbered `refuse_at` (from 0; None
    raises at none), after which it is quiet. Returns the arming switch."""
    state = {"armed": False}

    def hook(name, args):
        if not state["armed"]:
            return
        names.append(name)
        if len(names) - 1 == refuse_at:
            state["armed"] = False
            raise AuditRefusal(f"the audit hook refuses {name!r}")

    sys.addaudithook(hook)
    return state


def import_refusing_event(n):
    """Imports the module with an audit hook that raises at the n-th audit
    event of the import; then, when that raised, again, the hook quiet. What
    happened, for the parent, as import_failing reports it."""
    names = []
    state = audit_hook(n, names)
    state["armed"] = True
    try:
        import _lintara  # noqa: F401
        first = "imported"
    except BaseException as error:  # noqa: BLE001 - the outcome is reported
        first = described(error)
    state["armed"] = False
    report = {"first": first, "event": names[n] if n < len(names) else None}
    return with_a_second_import(report, first)


def points_by_outcome(module, prefix, measure, points_of, function_of):
    """Runs `measure` (a function of run_points) for an import that fails
    nothing, then function_of(n) for each of points_of(what it measured),
    each in a process of its own, with a scratch directory named from
    `prefix`. (what it measured, the points, {outcome: [point]}, {outcome:
    the stack of its first point that ended the process}); or None, once it
    printed the error line, when the plain import failed."""
    scratch = tempfile.mkdtemp(prefix=prefix)
    status, measured, stderr = run_points([0], measure, scratch)[0]
    if status != 0 or measured is None or "error" in measured:
        os.rmdir(scratch)
        print(json.dumps({"error": f"the plain import failed ({status}): {measured} {stderr}"}))
        return None
    points = points_of(measured)
    results = run_points(points, function_of, scratch)
    os.rmdir(scratch)
    outcomes, stacks = {}, {}
    for n in points:
        outcome = classify(results[n], measured["usage"], module)
        outcomes.setdefault(outcome, []).append(n)
        ended = death(results[n][2], module)
        if ended is not None:
            stacks.setdefault(outcome, [name for name in ended[1]
                                        if not name.startswith("[libpython")][:16])
    return measured, points, outcomes, stacks


def audit_events(module):
    """Each audit event of the import refused in turn (import_refusing_event),
    each in a process of its own; prints the events' names, the points by
    outcome and the stack of the first point of each outcome that ended the
    process."""
    def listed(_):
        names = []
        state = audit_hook(None, names)
        state["armed"] = True
        import _lintara  # noqa: F401
        state["armed"] = False
        return {"events": names, "usage": usage()}

    ran = points_by_outcome(module, "import-audit-", listed,
                            lambda measured: range(len(measured["events"])), import_refusing_event)
    if ran is None:
        return
    measured, _, outcomes, stacks = ran
    print(json.dumps({"kind": "audit", "events": measured["events"], "outcomes": outcomes, "stacks": stacks}))


def in_point_process(function, stderr_file):
    """Forks a process that runs function() with its standard error going to
    `stderr_file` and its death reported there (report_deaths), sends its
    JSON result through a pipe and then exits as a program ends
    (child_cases.fork_reporting). Returns the process's pid and the pipe's
    read end."""
    def reported():
        descriptor = os.open(stderr_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.dup2(descriptor, 2)
        os.close(descriptor)
        failing_allocations.report_deaths()
        return function()
    return fork_reporting(reported, program_exit=True)


def run_points(points, function_of, scratch):
    """Runs function_of(n) for each point in a process of its own
    (in_point_process), AT_ONCE at a time, their standard errors kept in the
    directory `scratch` meanwhile; a process still there after POINT_SECONDS
    is killed. By point: (exit status, the JSON result or None, standard
    error)."""
    results = {}
    waiting = list(points)
    running = {}  # pid -> [point, pipe (None once read to its end), stderr file, start, data]
    while waiting or running:
        while waiting and len(running) < AT_ONCE:
            n = waiting.pop(0)
            stderr_file = os.path.join(scratch, f"{n}.err")
            pid, pipe = in_point_process(lambda n=n: function_of(n), stderr_file)
            running[pid] = [n, pipe, stderr_file, time.monotonic(), b""]
        pipes = [entry[1] for entry in running.values() if entry[1] is not None]
        readable, _, _ = select.select(pipes, [], [], 0.05)
        for pid, entry in list(running.items()):
            if entry[1] in readable:
                chunk = os.read(entry[1], 1 << 16)
                entry[4] += chunk
                if not chunk:
                    os.close(entry[1])
                    entry[1] = None
            ended, status = os.waitpid(pid, os.WNOHANG)
            if not ended:
                if time.monotonic() - entry[3] <= POINT_SECONDS:
                    continue
                os.kill(pid, 9)
                _, status = os.waitpid(pid, 0)
            if entry[1] is not None:
                # Ended: what it sent is all in the pipe.
                while chunk := os.read(entry[1], 1 << 16):
                    entry[4] += chunk
                os.close(entry[1])
            with open(entry[2], encoding="utf-8", errors="replace") as stderr:
                text = stderr.read()
            os.remove(entry[2])
            results[entry[0]] = (os.waitstatus_to_exitcode(status),
                                 json.loads(entry[4]) if entry[4] else None, text)
            del running[pid]
    return results


def function_names(path, offsets):
    """The names of the functions at `offsets` in the object at `path`, from
    its symbol file (<path>.debug, which the build writes beside the
    module); "?" for each when there is none."""
    symbols = path + ".debug"
    if not offsets or not os.path.exists(symbols):
        return {}
    done = subprocess.run(["addr2line", "-f", "-C", "-e", symbols, *map(hex, offsets)],
                          capture_output=True, text=True, check=False)
    lines = done.stdout.splitlines()
    return {offset: lines[2 * i] if 2 * i < len(lines) else "?"
            for i, offset in enumerate(offsets)}


def death(stderr, module):
    """What ended the process and the functions of its stack from the
    innermost, as report_deaths wrote them: the module's functions named,
    others shown by their object's file name; or None."""
    report = failing_allocations.death_report(stderr)
    if report is None:
        return None
    what, frames = report
    inside = [offset for path, offset in frames if path == module and offset is not None]
    names = function_names(module, sorted(set(inside)))
    return what, [names.get(offset, "?") if path == module else "[" + os.path.basename(path) + "]"
                  for path, offset in frames]


# The binding library's functions: its namespace and the hash tables it
# keeps (tsl::robin_map). The module's own converters live in its namespace
# too (python/casters.hpp).
BINDING_LIBRARY = re.compile(r"^(nanobind::|tsl::)")
MODULE_CONVERTERS = re.compile(r"caster\b|caster<")

# The binding library's functions that the module reaches and that are
# noexcept (its nb_lib.h): an exception that reaches one ends the process in
# std::terminate.
NOEXCEPT = ("nanobind::detail::nb_type_new(", "nanobind::detail::nb_func_new(",
            "nanobind::detail::property_install(", "nanobind::detail::property_install_static(",
            "nanobind::detail::getattr(_object*, char const*, _object*)",
            "nanobind::detail::getattr(_object*, _object*, _object*)")


def binding_library_run(names):
    """The binding library's frames from the innermost of the module's
    frames, when the module's own code called them: None when the
    innermost is the module's own or no frame of the module's own code lies
    above them (the interpreter called the binding library, through a hook
    that the module gave it)."""
    inside = [name for name in names if not name.startswith("[")]
    run = []
    for name in inside:
        if not BINDING_LIBRARY.match(name) or MODULE_CONVERTERS.search(name):
            return run or None
        run.append(name)
    return None


def binding_library_fault(stderr, module):
    """The binding library's own failure that ended the process, named by
    the function of its that the module called (the outermost of its
    internal ones on the stack); or None. Its checks end the process with
    "Critical nanobind error: ...", an exception that reaches one of its
    noexcept functions ends it in std::terminate (an exception that left no
    such function left the module's code), and where it uses what it could
    not make it crashes."""
    ended = death(stderr, module)
    run = binding_library_run(ended[1]) if ended is not None else None
    if run is None:
        return None
    if ended[0].startswith("terminate") and not any(name.startswith(NOEXCEPT) for name in run):
        return None
    internal = [name for name in run if name.startswith("nanobind::detail::")]
    function = (internal or run)[-1].split("(")[0]
    if re.search(r"Critical nanobind error: ", stderr):
        return f"its check in {function}"
    return f"{ended[0]} in {function}"


# The C library's and the system loader's own messages when they cannot
# allocate what a library's thread-local storage needs (on a thread's first
# use of it; the importing thread makes libtorch's and c10's at the import).
THREAD_STORAGE = {"failed to register TLS destructor: out of memory":
                  "the C library: a library's thread_local destructor",
                  "cannot allocate memory for thread-local data: ABORT":
                  "the system loader: a library's thread-local storage"}


def library_fault(stderr, module):
    """A fault of the C library or the system loader named in `stderr`, or
    None. Theirs while the module has no thread-local storage of its own
    (else the module's storage could be the one they failed to make).
    Called once the points have run: library_memory imports the module."""
    from library_memory import thread_local_segments
    for words, fault in THREAD_STORAGE.items():
        if words in stderr and not thread_local_segments(module):
            return fault
    return None


# What the interpreter's import machinery raises, for lack of memory, other
# than MemoryError.
INTERPRETER_IMPORT_ERRORS = {
    "RuntimeError: can't allocate lock": "its lock of the module's import raised RuntimeError"}


def classify(result, reference, module):
    """A point's outcome: "imported" (the failure was met and let through),
    "raised, then imported", "the binding library: ..." or anything else,
    which names what went wrong."""
    status, report, stderr = result
    own = binding_library_fault(stderr, module)
    if own is not None:
        return f"the binding library: {own}"
    underneath = library_fault(stderr, module)
    if underneath is not None:
        return underneath
    if report is None:
        ended = death(stderr, module)
        if ended is not None:
            return f"{ended[0]} at {[name for name in ended[1] if name != '[?]'][:12]}"
        return f"ended ({status}) without a report: {stderr[-1500:]}"
    if "error" in report:
        return f"the point's process failed: {report['error'][-1500:]}"
    if "harness" in report:
        return f"the harness ({report['harness']})"
    if report["first"] == "imported":
        outcome = "imported"
    elif re.match(r"(ImportError|MemoryError)\b", report["first"]):
        if report["in sys.modules"]:
            return f"left in sys.modules after {report['first']}"
        if report["second"] != "imported":
            return f"not importable again after {report['first']}: {report['second']}"
        outcome = "raised, then imported"
    elif report["first"].startswith(f"{AuditRefusal.__name__}: "):
        if report["in sys.modules"] or report["second"] != "imported":
            return f"not importable again after {report['first']}: {report['second']}"
        outcome = "the hook's exception, then imported"
    elif report["first"] in INTERPRETER_IMPORT_ERRORS:
        if report["second"] != "imported":
            return f"not importable again after {report['first']}: {report['second']}"
        outcome = f"the interpreter: {INTERPRETER_IMPORT_ERRORS[report['first']]}, then imported"
    else:
        return f"the import raised {report['first']}"
    differences = sorted(key for key in reference if report["usage"][key] != reference[key])
    if differences == ["published"]:
        return "the binding library: its set-up left half made"
    if differences:
        return f"{outcome}, but the module differs in {differences}: " + json.dumps(
            {key: report["usage"][key] for key in differences})[:1500]
    if status != 0 or stderr.strip():
        return f"{outcome}, but the process ended with {status}: {stderr[-1500:]}"
    return outcome


def points_of(kind, count, seed):
    if kind != "python" or count <= PYTHON_FIRST + PYTHON_SAMPLE:
        return list(range(count))
    rest = random.Random(seed).sample(range(PYTHON_FIRST, count), PYTHON_SAMPLE)
    return list(range(PYTHON_FIRST)) + sorted(rest)


# The library's exceptions that the test module _lintara_probe throws.
PROBE_ERRORS = ("ProcessorNotImplementedError", "ProcessorRequirementsError", "ModelBundleError",
                "POSModelError", "CorefModelError", "WordPieceError", "SubwordError",
                "TransformerError", "runtime_error", "bad_alloc")


def probe_translations():
    """How the exceptions of PROBE_ERRORS that _lintara_probe throws reach
    Python: (class name, message) each. The probe shares the binding
    library's state with the module, its list of translators among it."""
    import _lintara_probe
    translated = {}
    for kind in PROBE_ERRORS:
        try:
            _lintara_probe.throw_error(kind, "m")
        except Exception as error:  # noqa: BLE001 - the error is the result
            translated[kind] = [type(error).__name__, str(error)]
    return translated


def after_a_failed_import(count):
    """The probe's translations after an import of the module that failed
    late, past the registration of its exception classes (the last of the
    `count` operator new of the import that ends in ImportError), and a
    collection that frees what the failed import made; None when no such
    point is found."""
    for n in reversed(range(count)):
        failing_allocations.arm(n, NEW)
        try:
            import _lintara  # noqa: F401
            raised = False
        except ImportError:
            raised = True
        finally:
            failing_allocations.disarm()
        if raised:
            gc.collect()
            return {"point": n, "translations": probe_translations()}
    return None


def translations(module):
    """Tries after_a_failed_import in a process of its own, for points from
    the last on, until one fails the import without ending the process (an
    allocation of the binding library's own ends it); prints the probe's
    translations before any import of the module (the binding library's
    default translator's) and after the failed one."""
    def measured(_):
        before = probe_translations()
        return {"count": failing_allocations.allocations(lambda: __import__("_lintara"), NEW),
                "translations": before}

    scratch = tempfile.mkdtemp(prefix="import-points-")
    _, before, _ = run_points([0], measured, scratch)[0]
    after = None
    for last in reversed(range(before["count"])):
        status, after, stderr = run_points([last], lambda n: after_a_failed_import(n + 1),
                                           scratch)[last]
        if status == 0 or binding_library_fault(stderr, module) is None:
            break
    os.rmdir(scratch)
    print(json.dumps({"before": before["translations"], "after": after, "status": status,
                      "stderr": stderr[-3000:]}))


def main():
    failing_allocations.run_preloaded("import_points")
    kind = sys.argv[1]
    module = module_path()
    # Loaded, not imported: its libraries and static objects are made here,
    # as the import would make them, and its code is there to be chosen.
    ctypes.CDLL(module)
    if kind == "translations":
        translations(module)
        return
    if kind == "audit":
        audit_events(module)
        return
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else random.randrange(1 << 30)
    kinds, libraries = KINDS[kind]

    def counted(_):
        count = failing_allocations.allocations(lambda: __import__("_lintara"), kinds,
                                                libraries=libraries)
        return {"count": count, "usage": usage()}

    ran = points_by_outcome(module, "import-points-", counted,
                            lambda measured: points_of(kind, measured["count"], seed),
                            lambda n: import_failing(kinds, libraries, n))
    if ran is None:
        return
    measured, points, outcomes, stacks = ran
    print(json.dumps({"kind": kind, "points": measured["count"], "tried": len(points), "seed": seed,
                      "outcomes": outcomes, "stacks": stacks}))
