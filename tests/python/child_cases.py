"""Cases of a test run each in a Python process of its own, three at a time,
so that a case that crashes, hangs or leaves signals behind harms no other;
and a function run in a fork of this process."""

import json
import os
import subprocess
import sys
import traceback
from concurrent.futures import ThreadPoolExecutor


def run_cases(module, arguments, cases, timeout=600, env=None):
    """Yields, by case, the future of `module`.main() run in a child with
    the arguments and the case's name on its command line (one ATen thread,
    this process's import path, and `env`, or this process's environment);
    cancels what is left when resumed."""
    env = dict(os.environ if env is None else env, PYTHONPATH=os.pathsep.join(sys.path),
               OMP_NUM_THREADS="1")

    def run(case):
        return subprocess.run(
            [sys.executable, "-c", f"import {module}; {module}.main()",
             *map(str, arguments), case],
            capture_output=True, text=True, env=env, timeout=timeout)

    with ThreadPoolExecutor(3) as pool:
        futures = {case: pool.submit(run, case) for case in cases}
        yield futures
        for future in futures.values():
            future.cancel()


def fork_reporting(function, error_key="error", before_child=None, default=repr):
    """Forks a child that runs function() and writes its result as JSON to
    a pipe (non-JSON values by `default`; {error_key: the traceback} if it
    raises), then leaves with os._exit; the parent runs before_child() first
    if given. Returns the child's pid and the pipe's read end, for the
    parent."""
    read_end, write_end = os.pipe()
    sys.stdout.flush()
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
