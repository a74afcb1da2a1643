"""The transformer encoder running out of memory, in a process of its own
(run by test_encoder_memory.py):

    python -c "import encoder_memory; encoder_memory.main()" PACKAGE limit HEADROOM_MB
    python -c "import encoder_memory; encoder_memory.main()" PACKAGE sweep KINDS STRIDE OFFSET [PHASE N]
    python -c "import encoder_memory; encoder_memory.main()" PACKAGE folder STEP_KB MOST_KB

`limit`: the process's first use of an encoder (loading it, then its first
encode of a long text) runs with the address space limited to what the
process uses plus HEADROOM_MB; then, the limit lifted, the encoder (when it
loaded) and a newly loaded one encode a short text. Prints one JSON object.

`folder`: the package unpacked into a folder (under TMPDIR), then loaded
from the folder (no unpacking: the model library's own mapping is the
largest part) in forks of this process, each with the address space and
the heap's free memory limited to what the process uses plus a headroom
(processor_memory.address_space_limited) of 0, STEP_KB, 2 * STEP_KB, ...
MOST_KB kilobytes, then once without a limit. Prints one JSON object: each
headroom with the load's outcome, and the unlimited load's.

`sweep` (with failing_allocations.py's library preloaded): fails the n-th
allocation of the given kinds (failing_allocations.NEW, BOTH) for n =
OFFSET, OFFSET + STRIDE, ... until a call makes fewer, in three phases: a
load, the first encode of a newly loaded encoder, and an encode of one that
has encoded before; after each point the encoder of the phase encodes again
(after a failed load, a newly loaded one). PHASE and N start the sweep at
point N of that phase (later phases start at OFFSET); STRIDE 0 runs that
one point alone. The failures start once the binding
layer has converted the call's arguments (an argument's conversion arms
them: its own conversions are tested elsewhere). Prints one JSON line per
point, and one before each point ("start") so that a crash tells where.

The temporary directory is the one the parent gives (TMPDIR); each line
tells what is left in it once the call's objects are gone (besides the
folder of the encoder that the last phase uses)."""

import json
import os
import resource
import sys
import zipfile

import failing_allocations
from _lintara import TransformerEncoder
from fixtures.transformer_packages import SMALL_VOCABULARY
from memory_limits import address_space

SHORT = ["the", "cat", "sat", "on", "the", "mat"]
# A text whose hidden states (64 MB of float32 rows of 8) do not fit in the
# smaller headrooms; a word's subword run is cut into windows of 512.
LONG = ["cat"] * 2_000_000


def left():
    return len(os.listdir(os.environ["TMPDIR"]))


def outcome(call):
    try:
        call()
    except MemoryError as error:
        return "MemoryError: " + str(error)[:300]
    except BaseException as error:  # noqa: BLE001 - reported to the parent
        return f"{type(error).__name__}: {str(error)[:300]}"
    return "ok"


def first_use_under_limit(package, headroom):
    long_words = list(LONG)
    limit = address_space() + headroom * (1 << 20)
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
    held = []
    report = {"load": outcome(lambda: held.append(TransformerEncoder(package, SMALL_VOCABULARY)))}
    report["encode"] = outcome(lambda: held[0].encode(long_words)) if held else None
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    report["same_after"] = held[0].encode(SHORT) if held else None
    report["new_after"] = TransformerEncoder(package, SMALL_VOCABULARY).encode(SHORT)
    held.clear()
    report["left"] = left()
    print(json.dumps(report))


def folder_under_limits(package, step_kb, most_kb):
    from child_cases import in_fork
    from processor_memory import address_space_limited

    folder = os.path.join(os.environ["TMPDIR"], "unpacked")
    with zipfile.ZipFile(package) as archive:
        archive.extractall(folder)

    def load(headroom):
        def attempt():
            with address_space_limited(headroom):
                return outcome(lambda: TransformerEncoder(folder, SMALL_VOCABULARY))
        return in_fork(attempt)

    print(json.dumps({"limits": [[kb, load(kb << 10)] for kb in range(0, most_kb + 1, step_kb)],
                      "unlimited": outcome(lambda: TransformerEncoder(folder, SMALL_VOCABULARY))}))


class Arming:
    """An int argument that arms the failure when the binding layer converts
    it: the call's last argument, so the failures start in the call itself."""

    def __init__(self, n, kinds, value):
        self.n, self.kinds, self.value = n, kinds, value

    def __index__(self):
        failing_allocations.arm(self.n, self.kinds)
        return self.value


class ArmingWords:
    """A sequence of words whose last word, read by the conversion, arms the
    failure."""

    def __init__(self, words, n, kinds):
        self.words, self.n, self.kinds = words, n, kinds

    def __len__(self):
        return len(self.words)

    def __getitem__(self, index):
        word = self.words[index]
        if index == len(self.words) - 1:
            failing_allocations.arm(self.n, self.kinds)
        return word


def armed(call):
    """call() with the failure armed by its arguments; (outcome, whether an
    allocation failed)."""
    try:
        result = outcome(call)
    finally:
        failures = failing_allocations.failed()
        failing_allocations.disarm()
    return result, failures > 0


def sweep(package, kinds, stride, offset, first_phase, start):
    def load(n):
        return TransformerEncoder(package, SMALL_VOCABULARY, True, True, 0, 512, "[UNK]", "[CLS]",
                                  "[SEP]", "##", Arming(n, kinds, 100))

    reference = TransformerEncoder(package, SMALL_VOCABULARY).encode(SHORT)
    used = TransformerEncoder(package, SMALL_VOCABULARY)
    used.encode(SHORT)
    used_folder = set(os.listdir(os.environ["TMPDIR"]))

    def point(phase, n):
        print(json.dumps({"phase": phase, "n": n, "start": True}), flush=True)
        fresh = TransformerEncoder(package, SMALL_VOCABULARY) if phase == "first encode" else None
        held = []
        if phase == "load":
            result, failed = armed(lambda: held.append(load(n)))
            after = (held[0] if held else TransformerEncoder(package, SMALL_VOCABULARY)).encode(SHORT)
        else:
            encoder = fresh if phase == "first encode" else used
            result, failed = armed(lambda: held.append(encoder.encode(ArmingWords(SHORT, n, kinds))))
            if held and held[0] != reference:
                result = "a different result"
            after = encoder.encode(SHORT)
            del encoder
        del fresh, held
        others = sorted(set(os.listdir(os.environ["TMPDIR"])) - used_folder)
        print(json.dumps({"phase": phase, "n": n, "outcome": result, "usable": after == reference,
                          "left": others}), flush=True)
        return failed

    if stride == 0:  # one point: the replay of a crash
        point(first_phase, start)
        return
    for phase in PHASES[PHASES.index(first_phase):]:
        n = start if phase == first_phase else offset
        while point(phase, n):
            n += stride


PHASES = ("load", "first encode", "encode")


def main():
    package, mode, *arguments = sys.argv[1:]
    if mode == "limit":
        first_use_under_limit(package, int(arguments[0]))
    elif mode == "folder":
        folder_under_limits(package, *map(int, arguments))
    else:
        kinds, stride, offset = map(int, arguments[:3])
        first_phase = arguments[3] if len(arguments) > 3 else PHASES[0]
        start = int(arguments[4]) if len(arguments) > 4 else offset
        sweep(package, kinds, stride, offset, first_phase, start)
