#!/usr/bin/env python3
"""Model-file mutation fuzzer: valid fixture bundles of every family, 1-3
mutations each of the kinds --kinds names (values: assets values and
tensors; bytes: the JSON texts edited as bytes; strings: strings that are
not UTF-8, hold control characters or are a megabyte long; index: the
family loaded through a pipeline over a model index whose entry loops,
passes the path limits, names another family's bundle or holds bytes that
are not UTF-8), sizes and digests rewritten so that the mutant verifies,
then loaded (checksums verified) with the family's processor or plan class
(or the pipeline) through _lintara and run on a few small documents whose
annotations are read back, each mutant in a child process with a memory and
a time limit.

    python3 tests/fuzz/model_fuzz.py [options]
    python3 tests/fuzz/model_fuzz.py --replay FINDING_DIR

Every outcome is one of: loaded and ran; refused with the bundle reader's
ModelBundleError or the family's error (a subclass of it; through an index,
a requirement's error too); refused with an error the family lets through
as it is (the transformer encoder's and its tokenizers'
TransformerError/WordPieceError/SubwordError, and the JSON reader's error in
the character LM plan and coref, which do not convert it); another exception
at load or run (its type and message are kept: UnicodeDecodeError, the
filesystem's bare RuntimeError, any other class); a crash (signal, or a
sanitizer report); a hang (time limit); out of memory (MemoryError,
std::bad_alloc, ATen's allocator failing, or the memory limit reached). The
last three are findings: each is saved with its seed and mutations under
OUT/findings/ and minimised (fewest mutations that give the same outcome),
and so is the first mutant of each distinct other error.

How it runs: the parent imports _lintara (never torch) and never runs a
model; each mutant is a fork of it, so a mutant costs a fork and a load, not
an interpreter start. OMP_NUM_THREADS=1 is set before the import, so no
child starts a thread pool. The base bundles are written once by
tests/fuzz/fuzz_bases.py, in a process of its own, into BASES
(default BUILD/fuzz-bases).

Memory: outside the sanitizer a child has an address-space limit of the
parent's size plus --memory-mb; under --asan (where an address-space limit
cannot work: the shadow memory reserves terabytes) the parent kills a child
whose resident size passes --memory-mb, and ASan's max_allocation_size_mb
refuses single allocations above it.
"""

from __future__ import annotations

import argparse
import collections
import fnmatch
import gc
import json
import os
import random
import re
import resource
import select
import shutil
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE))

from fuzz_bundle import Bundle, MutationError, apply_records, describe  # noqa: E402
from fuzz_mutate import KINDS, random_records, simpler_records  # noqa: E402
import fuzz_targets  # noqa: E402

FINDINGS = ("crash", "hang", "oom")
# Messages that say an allocation failed.
OOM_PATTERNS = ("bad_alloc", "can't allocate memory", "cannot allocate memory",
                "vector::reserve", "vector::_M_", "basic_string::_M_create", "length_error")
ASAN_OOM_PATTERNS = ("AddressSanitizer: out of memory", "allocation-size-too-big",
                     "exceeds maximum supported size", "rss-limit-exceeded",
                     "AddressSanitizer: requested allocation size",
                     "AddressSanitizer failed to allocate", "allocator is out of memory")
SANITIZER_PATTERNS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer",
                      "UndefinedBehaviorSanitizer")


# ---------------------------------------------------------------------------
# Setting up.

def fuzzer_arguments(doc: str) -> argparse.ArgumentParser:
    """The options every fuzzer of this folder shares: the build, the
    sanitizer build and the base bundles."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=None,
                        help="build directory whose python/ holds _lintara (default build, "
                             "or build-asan with --asan)")
    parser.add_argument("--asan", action="store_true",
                        help="run against the AddressSanitizer build (re-executes the "
                             "interpreter with libasan preloaded)")
    parser.add_argument("--bases", default=None, help="base bundles (default BUILD/fuzz-bases)")
    return parser


def campaign_arguments(parser: argparse.ArgumentParser, item: str, timeout_note: str,
                       memory_mb: int, out: str, timeout: float = 30.0) -> None:
    """The options of a campaign: its children, their limits and where the
    results go."""
    parser.add_argument("--workers", type=int, default=4, help="child processes at once (default 4)")
    parser.add_argument("--timeout", type=float, default=timeout,
                        help=f"seconds a {item} may take before it is a hang ({timeout_note}"
                             f"default {timeout:g})")
    parser.add_argument("--memory-mb", type=int, default=memory_mb,
                        help=f"memory a child may use beyond the parent's (default {memory_mb})")
    parser.add_argument("--out", default=None,
                        help=f"where results and findings go (default BUILD/fuzz-runs/{out})")
    parser.add_argument("--no-minimise", action="store_true", help="keep findings as found")


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = fuzzer_arguments(__doc__)
    parser.add_argument("--families", default="",
                        help="comma-separated families (default all): "
                             + ",".join(fuzz_targets.FAMILY_ERRORS))
    parser.add_argument("--variants", default="",
                        help="comma-separated FAMILY/VARIANT patterns (fnmatch) to keep")
    parser.add_argument("--no-transformer", action="store_true",
                        help="leave out the transformer-attached variants (coref keeps its encoder)")
    parser.add_argument("--mutants", type=int, default=200, help="mutants per family (default 200)")
    parser.add_argument("--kinds", default="values",
                        help="comma-separated kinds of mutation to draw from: " + ",".join(KINDS)
                             + " (default values: assets values and tensors)")
    parser.add_argument("--seed", type=int, default=0, help="first seed (default 0)")
    campaign_arguments(parser, "mutant", "", 3072, "<time>")
    parser.add_argument("--minimise-limit", type=int, default=10,
                        help="findings minimised per family and outcome (default 10)")
    parser.add_argument("--replay", default=None,
                        help="run one saved finding (its mutation.json) or a bundle directory "
                             "(with --family) and print the outcome")
    parser.add_argument("--family", default=None, help="the family of a --replay bundle")
    parser.add_argument("--direct", action="store_true",
                        help="--replay in this process, without a child or limits")
    parser.add_argument("--backtrace", action="store_true",
                        help="--replay under gdb and print the native stack of a crash")
    parser.add_argument("--quiet", action="store_true", help="no progress lines")
    parser.add_argument("--summarise", nargs="+", metavar="RUN_DIR", default=None,
                        help="print the per-family tables of earlier runs together (their "
                             "results.jsonl), for the release and sanitizer builds and in all")
    args = parser.parse_args(argv)
    args.kinds = tuple(k for k in args.kinds.split(",") if k)
    unknown = [k for k in args.kinds if k not in KINDS]
    if unknown or not args.kinds:
        parser.error(f"unknown kinds {unknown}; known: {','.join(KINDS)}")
    if args.build is None:
        args.build = "build-asan" if args.asan else "build"
    args.build = (ROOT / args.build).resolve() if not os.path.isabs(args.build) else Path(args.build)
    args.bases = Path(args.bases).resolve() if args.bases else args.build / "fuzz-bases"
    if args.out is None:
        stamp = time.strftime("%Y%m%d-%H%M%S")
        args.out = args.build / "fuzz-runs" / f"{stamp}-{os.getpid()}"
    args.out = Path(args.out).resolve()
    return args


def asan_environment(memory_mb: int) -> dict[str, str]:
    """The sanitizer runtime options of a --asan run: allocations larger than
    the memory limit fail (and are reported as out of memory); leak checking
    is off, because CPython and libtorch keep their allocations until exit and
    every child leaves by os._exit; UBSan stops at its first report."""
    env = {
        "ASAN_OPTIONS": ":".join([
            "detect_leaks=0", "allocator_may_return_null=1",
            f"max_allocation_size_mb={memory_mb}", "abort_on_error=0", "exitcode=86",
            "handle_segv=1", "handle_abort=1", "symbolize=1", "detect_odr_violation=0",
        ]),
        "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1:exitcode=87",
    }
    return env


def reexec_under_asan(args: argparse.Namespace) -> None:
    """Starts this script again with libasan preloaded (once)."""
    if os.environ.get("LINTARA_FUZZ_ASAN") == "1":
        return
    libasan = subprocess.run(["gcc", "-print-file-name=libasan.so"], capture_output=True,
                             text=True, check=True).stdout.strip()
    libubsan = subprocess.run(["gcc", "-print-file-name=libubsan.so"], capture_output=True,
                              text=True, check=True).stdout.strip()
    env = dict(os.environ)
    env.update(asan_environment(args.memory_mb))
    # CPython's own allocator hides the objects it frees from the sanitizer:
    # with malloc, a read of a freed Python object is reported too.
    env.setdefault("PYTHONMALLOC", "malloc")
    env["LD_PRELOAD"] = " ".join(p for p in (libasan, libubsan) if os.path.exists(p))
    env["LINTARA_FUZZ_ASAN"] = "1"
    os.execve(sys.executable, [sys.executable, *sys.argv], env)


def prepare(args: argparse.Namespace) -> None:
    """What a fuzzer does before _lintara (and with it libgomp) is loaded:
    under --asan, start again with the sanitizer's runtime; one OpenMP
    thread, so that no child starts a pool of threads."""
    if args.asan:
        reexec_under_asan(args)
    os.environ["OMP_NUM_THREADS"] = "1"
    os.environ["MKL_NUM_THREADS"] = "1"


def ensure_bases(args: argparse.Namespace, families: list[str]) -> tuple[list[dict], list[dict]]:
    """The base bundles chosen and the whole catalog, the bases written
    first where missing (with the requirements an index lists beside a
    family when index mutants are drawn)."""
    catalog_path = args.bases / "catalog.json"
    catalog = json.loads(catalog_path.read_text()) if catalog_path.exists() else []
    present = {e["family"] for e in catalog}
    transformer_present = any(e["transformer"] and e["family"] != "coref" for e in catalog)
    needed = list(families)
    if "index" in args.kinds or "bytes" in args.kinds:
        needed += [f for f in fuzz_targets.REQUIREMENT_VARIANTS if f not in needed]
    missing = [f for f in needed if f not in present]
    if not args.no_transformer and not transformer_present:
        missing = needed
    if missing:
        command = [sys.executable, str(HERE / "fuzz_bases.py"), str(args.bases), *missing]
        if not args.no_transformer:
            command.append("--transformer")
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD",)}
        subprocess.run(command, check=True, env=env, cwd=ROOT)
        catalog = json.loads(catalog_path.read_text())
    chosen = []
    patterns = [p for p in args.variants.split(",") if p]
    for entry in catalog:
        if entry["family"] not in families:
            continue
        if args.no_transformer and entry["transformer"] and entry["family"] != "coref":
            continue
        name = f"{entry['family']}/{entry['variant']}"
        if patterns and not any(fnmatch.fnmatch(name, p) for p in patterns):
            continue
        chosen.append(entry)
    return chosen, catalog


def import_lintara(build: Path):
    sys.path.insert(0, str(build / "python"))
    import _lintara

    return _lintara


def status_bytes(key: str, pid: int | str = "self") -> int:
    """A size field of /proc/<pid>/status (VmSize, VmRSS) in bytes; 0 when
    the process or the field is gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


# ---------------------------------------------------------------------------
# One mutant in a child process.

@dataclass
class Job:
    family: str
    variant: str
    seed: int
    base: Bundle | None
    records: list | None = None  # None: drawn from the seed in the child
    use_plan: bool = False
    workdir: Path | None = None
    kinds: tuple[str, ...] = ("values",)
    # The bundle of each family that an index lists or links to.
    bases: dict[str, Path] = field(default_factory=dict)
    # A mutant written before (a replay): loaded as it stands.
    directory: Path | None = None


def drawn_records(job: Job) -> list:
    """The records a job's seed draws (always the same for the same seed)."""
    return random_records(random.Random(f"{job.family}/{job.variant}/{job.seed}"), job.base,
                          kinds=job.kinds, families=sorted(job.bases))


def through_index(job: Job, records: list) -> bool:
    """Whether the mutant is loaded through a pipeline over a model index."""
    if job.directory is not None:
        return fuzz_targets.is_model_dir(job.directory)
    return any(r["op"] == "index" or r.get("file") == "index" for r in records)


@dataclass
class Result:
    job: Job
    outcome: str = ""
    stage: str = ""
    error_type: str = ""
    message: str = ""
    signal: int = 0
    exit_code: int = 0
    seconds: float = 0.0
    records: list = field(default_factory=list)
    stderr: str = ""
    peak_rss: int = 0
    through_index: bool = False


def send(fd: int, message: dict) -> None:
    """One JSON line to the parent. ASCII: records may hold strings that are
    not UTF-8 (see fuzz_bundle.raw)."""
    data = (json.dumps(message) + "\n").encode("ascii")
    while data:
        written = os.write(fd, data)
        data = data[written:]


def limit_child(address_limit: int | None) -> None:
    """A forked child's settings: default signal handling, no core file, and
    the address-space limit when one is given."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    if address_limit:
        resource.setrlimit(resource.RLIMIT_AS, (address_limit, address_limit))


def fork_child(run) -> tuple[int, int]:
    """Forks a child that calls run(fd) and never returns; fd is the write end
    of a pipe whose non-blocking read end the parent gets with the pid."""
    read_fd, write_fd = os.pipe()
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        os.close(read_fd)
        run(write_fd)
    os.close(write_fd)
    os.set_blocking(read_fd, False)
    return pid, read_fd


def child_main(L, job: Job, fd: int, address_limit: int | None) -> None:
    """Runs in the forked child; never returns."""
    code = 0
    try:
        limit_child(address_limit)
        stderr = os.open(job.workdir / "stderr", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.dup2(stderr, 2)
        os.close(stderr)
        records = job.records if job.records is not None else drawn_records(job)
        send(fd, {"records": records})
        mutant = job.directory or apply_records(job.base, records).write(job.workdir / "mutant",
                                                                         job.bases)
        send(fd, {"stage": "written"})
        try:
            loaded = fuzz_targets.load(L, job.family, str(mutant), job.use_plan)
        except BaseException as error:  # noqa: BLE001 - every outcome is reported
            send(fd, _error_message("load", error))
            os._exit(0)
        send(fd, {"stage": "loaded"})
        try:
            fuzz_targets.run(L, job.family, loaded, job.use_plan)
        except BaseException as error:  # noqa: BLE001
            send(fd, _error_message("run", error))
            del loaded
            os._exit(0)
        send(fd, {"stage": "ran"})
        del loaded
        gc.collect()
        send(fd, {"stage": "done"})
    except BaseException as error:  # noqa: BLE001 - the fuzzer's own failure
        try:
            send(fd, {"fuzzer_error": f"{type(error).__name__}: {error}"})
        except BaseException:  # noqa: BLE001
            pass
        code = 3
    os._exit(code)


def _error_message(stage: str, error: BaseException) -> dict:
    message = str(error)[:2000].encode("utf-8", "backslashreplace").decode("utf-8")
    return {"stage": "error", "at": stage, "type": type(error).__name__, "message": message}


class Runner:
    """Forks children for jobs, at most `workers` at once, and collects their
    results."""

    def __init__(self, L, args: argparse.Namespace, scratch: Path):
        self.L = L
        self.args = args
        self.scratch = scratch
        self.asan = os.environ.get("LINTARA_FUZZ_ASAN") == "1"
        baseline = status_bytes("VmSize")
        self.address_limit = None if self.asan else baseline + (args.memory_mb << 20)
        self.rss_limit = (args.memory_mb << 20) + (0 if not self.asan else status_bytes("VmRSS"))
        self.running: dict[int, tuple[Result, int, bytearray, float]] = {}
        self.counter = 0

    def _start(self, job: Job) -> None:
        self.counter += 1
        job.workdir = self.scratch / f"job-{self.counter}"
        shutil.rmtree(job.workdir, ignore_errors=True)
        job.workdir.mkdir(parents=True)
        pid, read_fd = fork_child(lambda fd: child_main(self.L, job, fd, self.address_limit))
        self.running[pid] = (Result(job), read_fd, bytearray(), time.monotonic())

    def _drain(self, fd: int, buffer: bytearray) -> None:
        while True:
            try:
                chunk = os.read(fd, 65536)
            except BlockingIOError:
                return
            except OSError:
                return
            if not chunk:
                return
            buffer.extend(chunk)

    def _finish(self, pid: int, status: int, killed: str | None) -> Result:
        result, fd, buffer, started = self.running.pop(pid)
        self._drain(fd, buffer)
        os.close(fd)
        result.seconds = time.monotonic() - started
        messages = []
        for line in bytes(buffer).decode("utf-8", "replace").splitlines():
            try:
                messages.append(json.loads(line))
            except json.JSONDecodeError:
                pass
        stage = "started"
        error = None
        fuzzer_error = None
        for message in messages:
            if "records" in message:
                result.records = message["records"]
            elif "fuzzer_error" in message:
                fuzzer_error = message["fuzzer_error"]
            elif message.get("stage") == "error":
                error = message
            elif "stage" in message:
                stage = message["stage"]
        result.stage = stage
        if not result.records and result.job.records is None:
            # Killed before it said: the same seed draws the same records.
            job = result.job
            try:
                result.records = drawn_records(job)
            except Exception as error:  # noqa: BLE001 - the child reported it too
                fuzzer_error = fuzzer_error or f"{type(error).__name__}: {error}"
        elif result.job.records is not None:
            result.records = result.job.records
        result.through_index = through_index(result.job, result.records)
        stderr_path = result.job.workdir / "stderr"
        try:
            result.stderr = stderr_path.read_text(errors="replace")[-20000:]
        except OSError:
            result.stderr = ""
        if os.WIFSIGNALED(status):
            result.signal = os.WTERMSIG(status)
        elif os.WIFEXITED(status):
            result.exit_code = os.WEXITSTATUS(status)
        classify(result, error, killed, fuzzer_error, self.asan)
        return result

    def run(self, jobs, on_result) -> None:
        pending = iter(jobs)
        exhausted = False
        while True:
            while not exhausted and len(self.running) < self.args.workers:
                job = next(pending, None)
                if job is None:
                    exhausted = True
                    break
                self._start(job)
            if not self.running:
                return
            fds = {entry[1]: pid for pid, entry in self.running.items()}
            try:
                readable, _, _ = select.select(list(fds), [], [], 0.05)
            except InterruptedError:
                readable = []
            for fd in readable:
                self._drain(fd, self.running[fds[fd]][2])
            now = time.monotonic()
            for pid, (result, fd, buffer, started) in list(self.running.items()):
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    on_result(self._finish(pid, status, None))
                    continue
                killed = None
                rss = status_bytes("VmRSS", pid)
                result.peak_rss = max(result.peak_rss, rss)
                if now - started > self.args.timeout:
                    killed = "hang"
                elif rss > self.rss_limit:
                    killed = "oom"
                if killed:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                    _, status = os.waitpid(pid, 0)
                    on_result(self._finish(pid, status, killed))


def refusal_outcome(family: str, error_type: str, message: str, index: bool = False) -> str | None:
    """The refusal an exception of the child is, or None for another error
    (another family's error class among them: a fault of its own kind). A
    pipeline over an index also loads the family's requirements, whose
    errors count as the family's."""
    families = fuzz_targets.error_families(family, index)
    if any(error_type in fuzz_targets.FAMILY_ERRORS[f] for f in families):
        return "refused_family"
    if error_type == "ModelBundleError":
        return "refused_bundle"
    if any(fuzz_targets.specified_refusal(f, error_type, message) for f in families):
        return "refused_specified"
    return None


def classify(result: Result, error: dict | None, killed: str | None, fuzzer_error: str | None,
             asan: bool) -> None:
    family = result.job.family
    if killed:
        result.outcome = killed
        result.message = ("time limit" if killed == "hang" else "memory limit") + f" at {result.stage}"
        return
    if error is not None:
        result.stage = error["at"]
        result.error_type = error["type"]
        result.message = error["message"]
        text = f"{error['type']}: {error['message']}"
        if error["type"] == "MemoryError" or any(p in text for p in OOM_PATTERNS):
            result.outcome = "oom"
        else:
            result.outcome = refusal_outcome(family, error["type"], error["message"],
                                             result.through_index) or f"error_{error['at']}"
        if result.signal == 0 and result.exit_code == 0:
            return
    if result.signal:
        result.outcome = "oom" if result.signal == signal.SIGKILL else "crash"
        result.message = f"signal {signal.Signals(result.signal).name} at {result.stage}"
        return
    stderr = result.stderr
    if asan and any(p in stderr for p in ASAN_OOM_PATTERNS):
        result.outcome = "oom"
        result.message = f"sanitizer: out of memory at {result.stage}"
        return
    if any(p in stderr for p in SANITIZER_PATTERNS):
        result.outcome = "crash"
        match = re.search(r"(ERROR: \w+Sanitizer: [^\n]*|runtime error: [^\n]*)", stderr)
        result.message = (match.group(1) if match else "sanitizer report") + f" at {result.stage}"
        return
    if fuzzer_error is not None:
        result.outcome = "fuzzer_error"
        result.message = fuzzer_error
        return
    if result.exit_code != 0 or result.stage != "done":
        result.outcome = "crash"
        result.message = f"exit code {result.exit_code} at {result.stage}"
        return
    result.outcome = "ran"


# ---------------------------------------------------------------------------
# The campaign.

def same_finding(a: Result, b: Result) -> bool:
    if a.outcome != b.outcome:
        return False
    if a.outcome == "crash":
        return a.signal == b.signal
    if a.outcome.startswith("error_"):
        return a.error_type == b.error_type
    return True


def minimise(runner: Runner, result: Result) -> Result:
    """The fewest records (then the simplest forms of them) that still give
    the same kind of finding."""
    best = result
    records = result.records

    def attempt(candidate: list) -> Result | None:
        job = Job(result.job.family, result.job.variant, result.job.seed, result.job.base,
                  records=candidate, use_plan=result.job.use_plan, bases=result.job.bases)
        outcome: list[Result] = []
        runner.run([job], outcome.append)
        got = outcome[0]
        keep = same_finding(got, result)
        if not keep:
            shutil.rmtree(got.job.workdir, ignore_errors=True)
        return got if keep else None

    def first_kept(candidates) -> tuple[Result, list] | None:
        """The first candidate that applies to the base and gives the same
        finding, with its result."""
        for candidate in candidates:
            try:
                apply_records(result.job.base, candidate)
            except MutationError:
                continue
            got = attempt(candidate)
            if got is not None:
                return got, candidate
        return None

    if len(records) > 1:
        subsets = [[r] for r in records]
        if len(records) == 3:
            subsets += [[records[i], records[j]] for i in range(3) for j in range(i + 1, 3)]
        found = first_kept(subsets)
        if found is not None:
            best, records = found
    for index in range(len(records)):
        found = first_kept(records[:index] + [simpler] + records[index + 1:]
                           for simpler in simpler_records(records[index]))
        if found is not None:
            best, records = found
    return best


def save_finding(result: Result, out: Path, minimal: Result | None) -> Path:
    job = result.job
    name = f"{job.family}-{job.variant}-{job.seed}-{result.outcome}"
    target = out / "findings" / name
    shutil.rmtree(target, ignore_errors=True)
    target.mkdir(parents=True)
    chosen = minimal or result
    apply_records(job.base, chosen.records).write(target / "mutant", job.bases)
    info = {
        "family": job.family, "variant": job.variant, "seed": job.seed, "kinds": list(job.kinds),
        "use_plan": job.use_plan, "outcome": result.outcome, "type": result.error_type,
        "message": result.message, "stage": result.stage, "signal": result.signal,
        "records": result.records, "mutations": [describe(r) for r in result.records],
        "minimal_records": chosen.records, "minimal_mutations": [describe(r) for r in chosen.records],
        "minimal_message": chosen.message,
        "stderr_tail": chosen.stderr[-6000:],
    }
    (target / "mutation.json").write_text(json.dumps(info, indent=1) + "\n")
    return target


def first_line(message: str) -> str:
    """A message without the trace ATen appends to its own, cut to a line's
    length (paths of thousands of bytes among them)."""
    line = message.split("\nException raised from", 1)[0].split("\n", 1)[0]
    return line if len(line) <= 300 else line[:297] + "..."


def normalised_message(message: str) -> str:
    """A message with its quoted names, paths and numbers left out, so that
    the errors of one kind count together."""
    message = first_line(message)
    message = re.sub(r"'[^']*'", "'…'", message)
    message = re.sub(r"\[/[^\]]*(\]|$)", "[/…]", message)
    message = re.sub(r"/[^\s\]']*", "/…", message)
    # Python's decoding error, whatever the bytes and the reason.
    message = re.sub(r"can't decode bytes? .*", "can't decode …", message)
    message = re.sub(r"0x[0-9a-fA-F]+", "0xN", message)
    message = re.sub(r"-?\d+(?![\dx])", "N", message)
    return message[:160]


def count_result(counter: collections.Counter, outcome: str, stage: str,
                 kinds: list[str]) -> None:
    counter["runs"] += 1
    counter[outcome] += 1
    for kind in kinds:
        counter["kind " + kind] += 1
    # Loaded: the child got past loading (it ran, or failed or died running).
    if stage in ("loaded", "ran", "done", "run"):
        counter["loaded"] += 1


def stored_outcome(record: dict) -> str:
    """A results.jsonl record's outcome, the exceptions classified again
    (runs before the refusals that a family lets through had a column of
    their own counted them as the family's or as other errors)."""
    outcome = record["outcome"]
    if outcome.startswith(("refused_", "error_")) and record.get("type"):
        stage = "load" if record["stage"] == "load" else "run"
        return refusal_outcome(record["family"], record["type"], record.get("message", ""),
                               record.get("index", False)) or f"error_{stage}"
    return outcome


def summarise(run_dirs: list[str]) -> int:
    """One table per build and one in all over the results of several runs,
    and the other errors among them."""
    tables: dict = {"release": collections.defaultdict(collections.Counter),
                    "asan": collections.defaultdict(collections.Counter)}
    total = collections.defaultdict(collections.Counter)
    others: dict = {}
    for run_dir in run_dirs:
        path = Path(run_dir) / "results.jsonl"
        summary = Path(run_dir) / "summary.txt"
        default = "release"
        if summary.exists() and summary.read_text().startswith("AddressSanitizer"):
            default = "asan"
        with open(path, encoding="utf-8") as results:
            for line in results:
                record = json.loads(line)
                build = record.get("build", default)
                outcome = stored_outcome(record)
                # Runs from before the kinds were chosen drew assets values and tensors.
                kinds = record.get("kinds", ["values"])
                count_result(tables[build][record["family"]], outcome, record["stage"], kinds)
                count_result(total[record["family"]], outcome, record["stage"], kinds)
                note_other(others, record["family"], outcome, record.get("type", ""),
                           record.get("message", ""),
                           example_text(record["seed"], record["variant"], record["mutations"]))
    for name, stats in (("release build", tables["release"]), ("AddressSanitizer build", tables["asan"]),
                        ("both builds", total)):
        if stats:
            print(f"\n{name}:")
            print_table(stats)
    print_others(others)
    findings = sum(c[o] for c in total.values() for o in FINDINGS)
    return 1 if findings or others else 0


def print_table(stats: dict, out=sys.stdout) -> None:
    header = ("family", "runs", "loaded", "refused", "bundle", "family", "specif", "other",
              "crash", "hang", "oom", "fuzzer", "kinds")
    print("\nrefused = bundle (ModelBundleError from the bundle reader) + family (the family's "
          "error)\n          + specified (an error the family lets through: the transformer "
          "encoder's and its\n          tokenizers', and the JSON reader's in charlm and coref)",
          file=out)
    titles = "%-13s %7s %7s %7s %7s %7s %6s %6s %6s %5s %5s %6s  %s"
    counts = "%-13s %7d %7d %7d %7d %7d %6d %6d %6d %5d %5d %6d  %s"

    def row(name: str, c: collections.Counter) -> tuple:
        refused = c["refused_bundle"] + c["refused_family"] + c["refused_specified"]
        return (name, c["runs"], c["loaded"], refused, c["refused_bundle"], c["refused_family"],
                c["refused_specified"], c["error_load"] + c["error_run"], c["crash"], c["hang"],
                c["oom"], c["fuzzer_error"],
                ",".join(k.split(" ", 1)[1] for k in sorted(c) if k.startswith("kind ")))

    print(titles % header, file=out)
    totals = collections.Counter()
    for family in sorted(stats):
        totals.update(stats[family])
        print(counts % row(family, stats[family]), file=out)
    print(counts % row("total", totals), file=out)


def note_other(others: dict, family: str, outcome: str, error_type: str, message: str,
               example: str) -> tuple | None:
    """Counts an error of another class under its kind (family, outcome,
    type, message without its particulars); the key when it is the first
    of its kind."""
    if not outcome.startswith("error_") and outcome != "fuzzer_error":
        return None
    key = (family, outcome, error_type, normalised_message(message))
    first = key not in others
    if first:
        others[key] = [0, example]
    others[key][0] += 1
    return key if first else None


def print_others(others: dict, out=sys.stdout) -> None:
    if others:
        print("\nother errors (family, outcome, type, message; count):", file=out)
        for (family, outcome, kind, message), (count, example) in sorted(others.items()):
            print(f"  {family} {outcome} {kind}: {message} ({count}; e.g. {example})", file=out)


def example_text(seed: int, variant: str, mutations: list[str]) -> str:
    return f"seed {seed} {variant}: {'; '.join(mutations)}"


def campaign(L, args: argparse.Namespace, entries: list[dict], catalog: list[dict]) -> int:
    args.out.mkdir(parents=True, exist_ok=True)
    scratch = args.out / "scratch"
    scratch.mkdir(exist_ok=True)
    bases = {(e["family"], e["variant"]): Bundle.read(e["path"]) for e in entries}
    link_bases = fuzz_targets.link_bases(catalog)
    by_family: dict[str, list[str]] = collections.defaultdict(list)
    for family, variant in bases:
        if args.kinds == ("index",) and not fuzz_targets.pipeline_processors(family):
            continue
        by_family[family].append(variant)
    if args.kinds == ("index",) and set(f for f, _ in bases) - set(by_family):
        print(f"left out (no processor to list in an index): "
              f"{sorted(set(f for f, _ in bases) - set(by_family))}", file=sys.stderr)

    def jobs():
        # Families interleaved, so that a short run still covers each.
        for i in range(args.mutants):
            seed = args.seed + i
            for family, variants in by_family.items():
                variant = variants[i % len(variants)]
                use_plan = (family in fuzz_targets.PLAN_CLASSES and
                            (family not in fuzz_targets.PROCESSOR_CLASSES or seed % 4 == 3))
                yield Job(family, variant, seed, bases[(family, variant)], use_plan=use_plan,
                          kinds=args.kinds, bases=link_bases)

    runner = Runner(L, args, scratch)
    # Every base must load and run unchanged, or its mutants say nothing.
    checked: list[Result] = []
    runner.run([Job(f, v, 0, bases[(f, v)], records=[],
                    use_plan=f in fuzz_targets.PLAN_CLASSES and f not in fuzz_targets.PROCESSOR_CLASSES)
                for f, variants in by_family.items() for v in variants], checked.append)
    for result in checked:
        shutil.rmtree(result.job.workdir, ignore_errors=True)
        if result.outcome != "ran":
            job = result.job
            print(f"base {job.family}/{job.variant} does not run ({result.outcome}: "
                  f"{first_line(result.message)}); left out", file=sys.stderr)
            by_family[job.family].remove(job.variant)
            if not by_family[job.family]:
                del by_family[job.family]
    stats: dict = collections.defaultdict(collections.Counter)
    others: dict = {}
    findings: list[Result] = []
    log = open(args.out / "results.jsonl", "w", encoding="utf-8")
    total = args.mutants * len(by_family)
    done = [0]
    started = time.monotonic()

    def on_result(result: Result) -> None:
        job = result.job
        c = stats[job.family]
        count_result(c, result.outcome, result.stage, list(job.kinds))
        mutations = [describe(r) for r in result.records]
        # ASCII: records may hold strings that are not UTF-8 (fuzz_bundle.raw).
        log.write(json.dumps({
            "family": job.family, "variant": job.variant, "seed": job.seed, "plan": job.use_plan,
            "build": "asan" if runner.asan else "release", "kinds": list(job.kinds),
            "index": result.through_index,
            "outcome": result.outcome, "stage": result.stage, "type": result.error_type,
            "message": result.message[:500], "signal": result.signal,
            "seconds": round(result.seconds, 3), "peak_rss_mb": result.peak_rss >> 20,
            "mutations": mutations, "records": result.records,
        }) + "\n")
        # The first error of each other kind is kept, minimised, as findings are.
        first_other = note_other(others, job.family, result.outcome, result.error_type,
                                 result.message, example_text(job.seed, job.variant, mutations))
        if result.outcome in FINDINGS or (first_other and result.outcome != "fuzzer_error"):
            findings.append(result)
            if not args.quiet:
                print(f"{'FINDING' if result.outcome in FINDINGS else 'OTHER'} {result.outcome}: "
                      f"{job.family}/{job.variant} seed {job.seed}: {result.error_type} "
                      f"{first_line(result.message)}; {'; '.join(mutations)}",
                      file=sys.stderr, flush=True)
        else:
            shutil.rmtree(job.workdir, ignore_errors=True)
        done[0] += 1
        if not args.quiet and done[0] % 200 == 0:
            rate = done[0] / (time.monotonic() - started)
            print(f"{done[0]}/{total} mutants, {rate:.1f}/s, findings {len(findings)}",
                  file=sys.stderr, flush=True)

    runner.run(jobs(), on_result)
    log.close()

    # Findings and the first of each other error: minimised (up to a limit
    # per family and outcome) and saved.
    minimised = collections.Counter()
    saved = []
    for result in findings:
        key = (result.job.family, result.outcome)
        minimal = None
        if not args.no_minimise and minimised[key] < args.minimise_limit:
            minimised[key] += 1
            minimal = minimise(runner, result)
        saved.append((result, save_finding(result, args.out, minimal), minimal))
    shutil.rmtree(scratch, ignore_errors=True)

    with open(args.out / "summary.txt", "w", encoding="utf-8") as summary:
        for stream in (sys.stdout, summary):
            print(f"{'AddressSanitizer build' if runner.asan else 'release build'} "
                  f"({args.build}), kinds {','.join(args.kinds)}, "
                  f"seeds {args.seed}..{args.seed + args.mutants - 1}, "
                  f"{time.monotonic() - started:.0f} s", file=stream)
            print_table(stats, stream)
            print_others(others, stream)
            if saved:
                print("\nfindings and other errors, minimised:", file=stream)
                for result, path, minimal in saved:
                    chosen = minimal or result
                    print(f"  {result.outcome} {result.job.family}/{result.job.variant} seed "
                          f"{result.job.seed}: {chosen.error_type} {first_line(chosen.message)}; "
                          f"{'; '.join(describe(r) for r in chosen.records)} -> {path}", file=stream)
            print(f"\nresults: {args.out / 'results.jsonl'}", file=stream)
    return 1 if saved else 0


def replay(L, args: argparse.Namespace) -> int:
    """Runs one saved finding or one mutant directory (a bundle, or a model
    directory whose index lists the family), as it stands, and prints the
    outcome."""
    path = Path(args.replay)
    scratch = Path(args.out) / "scratch"
    scratch.mkdir(parents=True, exist_ok=True)
    runner = Runner(L, args, scratch)
    if (path / "mutation.json").exists():
        info = json.loads((path / "mutation.json").read_text())
        # Findings saved before model directories were written hold "bundle".
        mutant = path / "mutant" if (path / "mutant").exists() else path / "bundle"
        job = Job(info["family"], info["variant"], info["seed"], None, records=[],
                  use_plan=info.get("use_plan", False), directory=mutant)
    else:
        if not args.family:
            print("--replay of a mutant directory needs --family", file=sys.stderr)
            return 2
        job = Job(args.family, path.name, 0, None, records=[], directory=path)
    if args.backtrace:
        command = ["gdb", "-batch", "-nx", "-ex", "set pagination off", "-ex", "run", "-ex", "bt 25",
                   "--args", sys.executable, __file__, "--replay", str(path), "--direct",
                   "--build", str(args.build), "--out", str(args.out)]
        if args.family:
            command += ["--family", args.family]
        trace = subprocess.run(command, capture_output=True, text=True).stdout
        print("\n".join(line[:240] for line in trace.splitlines()
                        if line.startswith(("#", "Thread", "Program received", "Program terminated"))))
        return 0
    if args.direct:
        loaded = fuzz_targets.load(L, job.family, str(job.directory), job.use_plan)
        print("loaded", flush=True)
        fuzz_targets.run(L, job.family, loaded, job.use_plan)
        print("ran", flush=True)
        return 0
    results: list[Result] = []
    runner.run([job], results.append)
    result = results[0]
    print(f"{result.outcome}: {result.error_type} {result.message}".rstrip())
    if result.outcome in FINDINGS and result.stderr:
        print(result.stderr[-4000:])
    shutil.rmtree(scratch, ignore_errors=True)
    return 1 if result.outcome in FINDINGS or result.outcome.startswith("error_") else 0


def check_requirements(L) -> None:
    """The requirements an index lists must be the module's, or every index
    mutant would fail for the fuzzer's own fault."""
    specs = L.processor_specs()
    wrong = {f: specs[f]["requires"] for f, needs in fuzz_targets.REQUIRES.items()
             if f in specs and list(specs[f]["requires"]) != needs}
    if wrong:
        raise SystemExit(f"fuzz_targets.REQUIRES differs from the module's processor_specs(): {wrong}")


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    prepare(args)
    if args.summarise:
        return summarise(args.summarise)
    families = [f for f in args.families.split(",") if f] or list(fuzz_targets.FAMILY_ERRORS)
    unknown = [f for f in families if f not in fuzz_targets.FAMILY_ERRORS]
    if unknown:
        print(f"unknown families: {unknown}", file=sys.stderr)
        return 2
    if args.replay:
        L = import_lintara(args.build)
        return replay(L, args)
    entries, catalog = ensure_bases(args, families)
    if not entries:
        print("no base bundles chosen", file=sys.stderr)
        return 2
    L = import_lintara(args.build)
    check_requirements(L)
    return campaign(L, args, entries, catalog)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
