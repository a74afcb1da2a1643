"""Cases of a test run each in a Python process of its own, three at a time,
so that a case that crashes, hangs or leaves signals behind harms no other."""

import os
import subprocess
import sys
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
