"""Runtime LSTM against ATen's packed LSTM and ATen's LSTM on each row alone.

    python3 bench/lstm_bench.py [--build-dir build] [--hidden 64,100,200,400,1024]
        [--rows 1,8,64] [--threads 1,2,4] [--length 30] [--directions 2] [--seconds 0.2]

Run from the repository root after building the benchmark program
(cmake --build <build-dir> --target lstm_bench). For every hidden size, row
count and thread count the program times, on the same random weights and
inputs (input size = hidden size, rows of random lengths around --length, one
layer), three ways through one LSTM: the runtime's run_lstm (weights prepared
once), ATen's LSTM over the packed batch (packed once beforehand), and ATen's
LSTM called on each row alone. Prints milliseconds per call and the runtime's
speed-up over each; "diff" is the largest difference of the runtime's outputs
from the packed LSTM's.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--hidden", default="64,100,200,400,1024")
    parser.add_argument("--rows", default="1,8,64")
    parser.add_argument("--threads", default="1,2,4")
    parser.add_argument("--length", type=int, default=30, help="typical row length")
    parser.add_argument("--directions", type=int, choices=(1, 2), default=2)
    parser.add_argument("--seconds", type=float, default=0.2,
                        help="time per method and case (best of three rounds)")
    args = parser.parse_args()
    program = ROOT / args.build_dir / "bench" / "lstm_bench"
    if not program.exists():
        sys.exit(f"build the program first: cmake --build {args.build_dir} --target lstm_bench")

    print(f"LSTM, {args.directions} direction(s), 1 layer, rows of about {args.length} positions; "
          "ms per call, runtime's speed-up in parentheses")
    header = (f"{'hidden':>6} {'rows':>4} {'thr':>3} {'runtime':>9} {'ATen packed':>18} "
              f"{'ATen per row':>18} {'diff':>8}")
    print(header)
    print("-" * len(header))
    process = subprocess.Popen(
        [str(program), args.hidden, args.rows, args.threads, str(args.length),
         str(args.directions), str(args.seconds)],
        stdout=subprocess.PIPE, text=True)
    assert process.stdout is not None
    for line in process.stdout:
        r = json.loads(line)
        packed = f"{r['packed_ms']:.3f} ({r['packed_ms'] / r['runtime_ms']:.2f}x)"
        rows = f"{r['rows_ms']:.3f} ({r['rows_ms'] / r['runtime_ms']:.2f}x)"
        print(f"{r['hidden']:>6} {r['rows']:>4} {r['threads']:>3} {r['runtime_ms']:>9.3f} "
              f"{packed:>18} {rows:>18} {r['max_difference']:>8.1e}", flush=True)
    return process.wait()


if __name__ == "__main__":
    sys.exit(main())
