"""Cases of a test run each in a Python process of its own, three at a time,
so that a case that crashes, hangs or leaves signals behind harms no other;
and a function run in a fork of this process."""

import json
import os
import subprocess
import sys
import threading
import time
import traceback
from concurrent.futures import ThreadPoolExecutor

from child_clock import Clock

# The start of every child's program: SIGINT ignored, as a shell's background
# job, nohup or a service leaves it in the tests it starts (and Python then
# leaves it ignored). A test that sends a signal installs the handler it
# means (signal_record), and so holds however the tests were started.
STARTING = "import signal; signal.signal(signal.SIGINT, signal.SIG_IGN); "


def run_timed(command, env, timeout):
    """Runs `command` to its end and returns its subprocess.CompletedProcess
    (text output); kills it, and raises subprocess.TimeoutExpired, once it
    has spent `timeout` seconds on its clock (child_clock: the lines of its
    standard output set the clock)."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=env)
    lock = threading.Lock()
    clock = Clock(time.monotonic())
    out, err = [], []

    def read_out():
        for line in process.stdout:
            out.append(line)
            with lock:
                clock.note(line, time.monotonic())

    readers = [threading.Thread(target=read_out),
               threading.Thread(target=lambda: err.append(process.stderr.read()))]
    for reader in readers:
        reader.start()
    over = False
    try:
        while not over and process.poll() is None:
            time.sleep(0.05)
            with lock:
                over = clock.over(time.monotonic(), timeout)
    finally:
        # (A child that ended by itself meanwhile ended in time.)
        over = over and process.poll() is None
        if process.poll() is None:
            process.kill()
        process.wait()
        for reader in readers:
            reader.join()
    if over:
        raise subprocess.TimeoutExpired(command, timeout, "".join(out), "".join(err))
    return subprocess.CompletedProcess(command, process.returncode, "".join(out), "".join(err))


def run_cases(module, arguments, cases, timeout=600, env=None):
    """Yields, by case, the future of `module`.main() run in a child with
    the arguments and the case's name on its command line (one ATen thread,
    this process's import path, and `env`, or this process's environment);
    cancels what is left when resumed. A child is stopped once it has spent
    `timeout` seconds on its clock (run_timed)."""
    env = dict(os.environ if env is None else env, PYTHONPATH=os.pathsep.join(sys.path),
               OMP_NUM_THREADS="1")

    def run(case):
        return run_timed([sys.executable, "-c", f"{STARTING}import {module}; {module}.main()",
                          *map(str, arguments), case], env, timeout)

    with ThreadPoolExecutor(3) as pool:
        futures = {case: pool.submit(run, case) for case in cases}
        yield futures
        for future in futures.values():
            future.cancel()


def fork_reporting(function, error_key="error", before_child=None, default=repr,
                   program_exit=False):
    """Forks a child that runs function() and writes its result as JSON to
    a pipe (non-JSON values by `default`; {error_key: the traceback} if it
    raises), then leaves with os._exit, or with `program_exit` as a program
    ends: SystemExit unwinds the frames it shares with the parent (nothing
    between the fork and the top level may catch it or clean up) and the
    interpreter exits, atexit handlers and all. The parent runs
    before_child() first if given. Returns the child's pid and the pipe's
    read end, for the parent."""
    read_end, write_end = os.pipe()
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid and before_child is not None:
        before_child()
    if pid == 0:
        os.close(read_end)
        try:
            report = json.dumps(function(), default=default)
        except BaseException:  # noqa: BLE001 - reported as the fork's failure
            report = json.dumps({error_key: traceback.format_exc()})
        os.write(write_end, report.encode())
        if program_exit:
            os.close(write_end)
            raise SystemExit(0)
        os._exit(0)
    os.close(write_end)
    return pid, read_end


def in_fork(function):
    """function() run in a fork, its JSON result sent back through a pipe;
    the fork's end (a signal or a status) when it sends none."""
    pid, read_end = fork_reporting(function)
    with os.fdopen(read_end, "rb") as pipe:
        data = pipe.read()
    _, status = os.waitpid(pid, 0)
    if not data:
        return {"ended": os.waitstatus_to_exitcode(status)}
    return json.loads(data)


def run_module_function(module, function, arguments, scratch, debug_malloc=False, timeout=300):
    """(status, JSON lines, stderr) of `module.function()`, given
    `arguments`, in a child whose temporary directory is `scratch` (made
    here), with one ATen thread and, with `debug_malloc`, the debug
    allocator."""
    scratch.mkdir(exist_ok=True)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OMP_NUM_THREADS="1",
               TMPDIR=str(scratch))
    if debug_malloc:
        env["PYTHONMALLOC"] = "debug"
    done = subprocess.run([sys.executable, "-c", f"{STARTING}import {module}; {module}.{function}()",
                           *map(str, arguments)], capture_output=True, text=True, env=env,
                          timeout=timeout)
    lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    return done.returncode, lines, done.stderr[-3000:]


def check_case_shares(module, lab, shares, scratch, check_case, seed):
    """Runs three shares of random cases, each by `module.main()` in a child
    of its own (the third under the debug allocator), and checks each
    case's line with `check_case`; a failure names the cases' `seed` and
    shows the child's standard error."""
    with ThreadPoolExecutor(3) as pool:
        results = list(pool.map(
            lambda k: run_module_function(module, "main", [lab, json.dumps(shares[k])],
                                          scratch / f"tmp-{k}", debug_malloc=k == 2),
            range(3)))
    for share, (status, lines, stderr) in zip(shares, results):
        assert status == 0, (seed, stderr)
        assert len(lines) == len(share), (seed, lines, stderr)
        for line in lines:
            try:
                check_case(line)
            except AssertionError as error:
                raise AssertionError(f"seed {seed}: {error}; the child's stderr: {stderr!r}") from None
