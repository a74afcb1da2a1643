"""Loads that run out of memory, in a process of its own (run by
test_failed_loads.py) with the failing-allocation library preloaded and
oneDNN's verbose output on:

    python -c "import failed_loads; failed_loads.main()" BASES FAMILY

BASES is a directory of bundles with a catalog.json (as
tests/fuzz/fuzz_bases.py writes it, with the coreference encoder's package
in BASES/packages), FAMILY a family of it or "encoder". For every variant of
the family, the load (its plans and processor, as onednn_runs.family_runs
makes them) runs with one of ATen's buffers failing (the n-th aligned
allocation of the load, where ATen's CPU allocator takes its memory); for
"encoder", the transformer encoder's load over each package of
BASES/packages runs with its n-th operator new failing. Each point runs in
a fork of this process, which has loaded nothing yet. A load during which an
allocation failed must raise MemoryError; a load that succeeds is then run over sentences and texts of
one length (where ATen's LSTM would hand float32 input to oneDNN), which
must give no error and make no oneDNN primitive; and after a failed load,
a load with memory back must run so too.

Unless LINTARA_FULL_ALLOCATIONS is 1, a sample of each variant's points
is tried: the first, the last (for "encoder", the first and the last ten
alone: the end of the load, past the package's own code) and some between,
drawn with the seed in LINTARA_ALLOCATION_SEED or a
new one (the report gives it). Prints one JSON object: the seed, per
variant the count of points and those tried, and the points that broke a
rule."""

import ctypes
import json
import os
import random
import sys
import traceback
from pathlib import Path

import failing_allocations
from child_cases import in_fork
from failing_allocations import ALIGNED, NEW, failing
from onednn_runs import EQUAL, captured, family_runs

# Variants whose weights are not float32: ATen's LSTM runs them, and may
# hand them to oneDNN.
OTHER_DTYPES = {("charlm", "forward_float16"), ("ner", "float64"), ("langid", "float64")}

SAMPLE_BETWEEN = 2
# The transformer encoder's vocabulary (for "encoder").
VOCABULARY = None


def equal_runs(L, family, path):
    """The family's entry points over inputs of one length (loading the
    bundle's plans and processor, or the encoder)."""
    if family == "encoder":
        encoder = L.TransformerEncoder(Path(path), VOCABULARY)
        return {"encode equal": lambda: encoder.encode(EQUAL[0], True)}
    return {name: run for name, run in family_runs(L, family, path).items()
            if name.endswith(" equal")}


def ran(runs, check_primitives):
    """Every run's error and, when checked, oneDNN primitive lines."""
    libc = ctypes.CDLL(None)
    bad = {}
    for name, run in runs.items():
        lines, error = captured(libc, run)
        if error or (check_primitives and lines):
            bad[name] = {"error": error, "primitives": lines[:3]}
    return bad


def at_point(L, family, variant, path, n, kind):
    """One point: the load with its n-th allocation of `kind` failing, then
    its runs (or a load with memory back and its runs)."""
    check = (family, variant) not in OTHER_DTYPES
    try:
        with failing(n, kind):
            runs = equal_runs(L, family, path)
            failed = failing_allocations.failed()
    except MemoryError:
        bad = ran(equal_runs(L, family, path), check)
        return {"load": "MemoryError", "bad": bad}
    except BaseException as error:  # noqa: BLE001 - reported
        return {"load": f"{type(error).__name__}: {error}"[:500], "bad": {}}
    bad = ran(runs, check)
    if failed:
        bad["load"] = "the load went on past a failed allocation"
    return {"load": "loaded" if failed else "loaded, nothing failed", "bad": bad}


def points_of(count, full, rng, tail, between):
    if full or count <= 1 + tail + between:
        return list(range(count))
    return sorted({0, *range(count - tail, count), *rng.sample(range(1, count - tail), between)})


def main():
    failing_allocations.run_preloaded("failed_loads")
    bases, family = sys.argv[1:3]
    if family == "encoder":
        # (Importing it imports torch: before any point is counted.)
        from fixtures.transformer_packages import SMALL_VOCABULARY

        global VOCABULARY
        VOCABULARY = SMALL_VOCABULARY
    full = os.environ.get("LINTARA_FULL_ALLOCATIONS") == "1"
    import _lintara as L

    seed = int(os.environ.get("LINTARA_ALLOCATION_SEED", random.randrange(1 << 30)))
    rng = random.Random(seed)
    if family == "encoder":
        catalog = [{"family": family, "variant": package.name, "path": str(package)}
                   for package in sorted((Path(bases) / "packages").glob("*.pt2"))]
        # (Points between, where the package's constants are made, meet a
        # fault of libtorch's that the allocation fuzzer knows: they are
        # tried by hand.)
        kind, tail, between = NEW, 10, 0
    else:
        catalog = json.loads((Path(bases) / "catalog.json").read_text())
        kind, tail, between = ALIGNED, 1, SAMPLE_BETWEEN
    report = {"seed": seed, "variants": {}, "broken": []}
    for entry in catalog:
        if entry["family"] != family:
            continue
        variant, path = entry["variant"], entry["path"]
        count = in_fork(lambda: failing_allocations.allocations(
            lambda: equal_runs(L, family, path), kind))
        if not isinstance(count, int):
            report["broken"].append([variant, "count", count])
            continue
        tried = points_of(count, full, rng, tail, between)
        outcomes = {}
        for n in tried:
            outcome = in_fork(lambda: at_point(L, family, variant, path, n, kind))
            if "error" in outcome:
                outcome = {"load": "fork", "bad": {"traceback": outcome["error"][-1500:]}}
            elif "ended" in outcome:
                outcome = {"load": "ended", "bad": {"status": outcome["ended"]}}
            load = outcome["load"]
            outcomes[load] = outcomes.get(load, 0) + 1
            if outcome["bad"] or not load.startswith(("loaded", "MemoryError")):
                report["broken"].append([variant, n, outcome])
        report["variants"][variant] = {"points": count, "tried": len(tried), "outcomes": outcomes}
    print(json.dumps(report), flush=True)


if __name__ == "__main__":
    try:
        main()
    except BaseException:  # noqa: BLE001 - the report's stand-in
        traceback.print_exc()
        raise
