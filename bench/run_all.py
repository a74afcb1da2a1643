"""Builds every benchmark program and runs every driver in bench/, one after
the other, with its default sizes.

Each driver's output goes to <out>/<name>.log; the summary (exit status and
wall time of each) is printed at the end and written to <out>/summary.txt.
Drivers that sweep thread counts run at the counts given by --threads, and
each of them ends with one document's time at every count (a line starting
"one document"); the others keep their own settings.

    python3 bench/run_all.py --build-dir build --out bench-logs --threads 1,2,8

Run it on a quiet machine, or pinned to cores nothing else uses
(`taskset -c 0,1 python3 bench/run_all.py ...`).
"""

from __future__ import annotations

import argparse
import re
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"
HELPERS = {"flops", "timing", "run_all"}


def drivers() -> list[Path]:
    return sorted(p for p in BENCH.glob("*.py") if p.stem not in HELPERS)


def thread_arguments(driver: Path, counts: str) -> list[str]:
    """The --threads arguments in the driver's own form: one comma-separated
    word, or one word per count (nargs="+"); none if it does not sweep."""
    match = re.search(r"add_argument\(\s*\"--threads\"([^)]*)\)", driver.read_text())
    if match is None:
        return []
    if "nargs" in match.group(1):
        return ["--threads", *counts.split(",")]
    return ["--threads", counts]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--out", default="bench-logs")
    parser.add_argument("--threads", default="1,2,8", help="thread counts for drivers that sweep them")
    parser.add_argument("--only", default="", help="comma-separated driver names (default: all)")
    args = parser.parse_args()

    selected = drivers()
    if args.only:
        wanted = set(args.only.split(","))
        unknown = wanted - {d.stem for d in selected}
        if unknown:
            sys.exit(f"no such benchmark: {', '.join(sorted(unknown))}")
        selected = [d for d in selected if d.stem in wanted]

    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    targets = [d.stem for d in selected if (BENCH / f"{d.stem}.cpp").exists()]
    if targets:
        subprocess.run(["cmake", "--build", args.build_dir, "--target", *targets], check=True)

    rows = []
    for driver in selected:
        command = [sys.executable, str(driver), "--build-dir", args.build_dir]
        command += thread_arguments(driver, args.threads)
        start = time.perf_counter()
        with open(out / f"{driver.stem}.log", "w") as log:
            log.write("$ " + " ".join(command) + "\n")
            log.flush()
            status = subprocess.run(command, stdout=log, stderr=subprocess.STDOUT).returncode
        elapsed = time.perf_counter() - start
        rows.append(f"{driver.stem:24} exit {status:3}  {elapsed:8.1f} s")
        print(rows[-1], flush=True)
        # One document's time at each thread count, as the driver printed it.
        for line in (out / f"{driver.stem}.log").read_text().splitlines():
            if line.startswith("one document"):
                rows.append(f"{'':24} {line}")
                print(rows[-1], flush=True)

    (out / "summary.txt").write_text("\n".join(rows) + "\n")
    return 0 if all(" exit   0 " in row for row in rows if " exit " in row) else 1


if __name__ == "__main__":
    sys.exit(main())
