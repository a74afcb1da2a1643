"""Opening bundles: a 1 MB and a 1 GB tensor file, mapped versus verified.

    python3 bench/bundle_open_bench.py [--build-dir build] [--sizes-mb 1 1024]

Run from the repository root after building the benchmark program
(cmake --build <build-dir> --target bundle_open_bench). For each size writes a
bundle of 16 equal uint8 tensors into a scratch directory (deleted at the
end), times `sha256sum` on its tensor file, then runs the native program,
which opens the bundle without verification (median of 25 openings, and the
resident-memory growth while it is open) and once with verification. The
file is read once before either is timed, so both hash from the page cache.
Prints one JSON line per size: the native figures, sha256sum's MB/s on the
same file, and the native hashing rate (the whole file plus every tensor, as
verification reads them) beside it.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from fixtures.bundle_writer import write_bundle  # noqa: E402

TENSORS = 16


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--sizes-mb", type=int, nargs="+", default=[1, 1024])
    args = parser.parse_args()
    program = ROOT / args.build_dir / "bench" / "bundle_open_bench"
    if not program.exists():
        sys.exit(f"build the program first: cmake --build {args.build_dir} --target bundle_open_bench")

    pattern = np.arange(256, dtype=np.uint8)
    with tempfile.TemporaryDirectory() as scratch:
        for megabytes in args.sizes_mb:
            bundle = Path(scratch) / f"bundle-{megabytes}mb"
            per_tensor = megabytes * 2**20 // TENSORS
            chunk = np.resize(pattern, per_tensor)
            write_bundle(bundle, "pos", {"config": {}},
                         [(f"t{i}", chunk) for i in range(TENSORS)])
            del chunk
            tensor_file = bundle / "tensors.bin"
            size = tensor_file.stat().st_size
            subprocess.run(["cat", str(tensor_file)], check=True, stdout=subprocess.DEVNULL)

            start = time.perf_counter()
            subprocess.run(["sha256sum", str(tensor_file)], check=True, stdout=subprocess.DEVNULL)
            sha256sum_seconds = time.perf_counter() - start

            result = subprocess.run([str(program), str(bundle)], check=True,
                                    capture_output=True, text=True)
            native = json.loads(result.stdout)
            native["sha256sum_seconds"] = round(sha256sum_seconds, 4)
            native["sha256sum_mb_per_second"] = round(size / 1e6 / sha256sum_seconds, 1)
            print(json.dumps(native))
            for file in bundle.iterdir():
                if file.is_file():
                    file.unlink()
    return 0


if __name__ == "__main__":
    sys.exit(main())
