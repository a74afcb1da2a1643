"""The encoder's loading of transformer packages beside libtorch's own
package loader, over a corpus made from one compiled package: valid ones
written otherwise (folder entries, deflated entries, ZIP64 records, entries
outside the model folder, version records of any kind, a folder 32 deep),
hostile ones (many entries over one stretch of data, a gigabyte of deflated
zeros, the same after a hole of a sparse file, deflated zeros whose stream
is followed or crossed by such a hole inside the entry's recorded size,
thousands of one-file folders, names that imply thousands of folders or one
folder thousands deep, 400,000 empty files, entries whose data is not what
their records say or lies in another entry's, model libraries cut short, for
another machine, claiming address space they do not fill, with a loadable
segment past their end or out of address order) and a folder package whose
model library is a FIFO.

Each package is loaded in a child process (package_loads.py) by the encoder
and by libtorch's loader, each with a temporary directory of its own, and
run once. Every package that libtorch's loader loads, the encoder loads (and
runs with the rows of libtorch's run), but for the bombs
inside the model folder (bytes, folders or files), which it refuses before
making anything, and the entries of the model folder that are corrupt, which
it refuses as it copies them; the encoder never crashes, hangs or fails
otherwise than with TransformerError, never writes more than libtorch's
loader does (or than the package holds, where that loader crashes or
hangs), leaves nothing in the temporary directory, takes no more than a few
times as long, and lets another thread (a heartbeat that wakes every
millisecond) have the interpreter lock at least every LONGEST_WAIT seconds
while it loads a package of many files, or refuses one.

The same children load every form of package that torch writes
(tests/fixtures/package_forms.py: constants in the library, mapped from it,
in a weights blob, pickled apart, nowhere; many small constants; a 64 MiB
parameter of zeros; the C++ sources alone), each as a file, a folder,
deflated and sparse-copied by the tools there are, with weights blobs cut,
left out, doubled and a FIFO: the encoder runs each with the rows of
libtorch's run, or refuses it, saying what is missing, where libtorch's
loader crashes."""

import itertools
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import zipfile
from concurrent.futures import ThreadPoolExecutor

from fixtures.package_variants import (EM_AARCH64, Blob, Gap, Into, library_edit, model_folder, rewrite, segment,
                                       stored_entries, top_folder, with_last_segment, with_machine,
                                       with_segment, write_zip)
from test_coref import encoder_package

GIB = 1 << 30
MIB = 1 << 20

# The most entries to unpack that the encoder takes from a package.
MAX_FILES = 4096

# The longest another thread may wait for the interpreter lock while the
# encoder loads a package of many files, or refuses one: a load runs without
# the lock, which it takes only to convert its arguments and result and, on
# the main thread, to look for signals every 50 ms; the rest is room for a
# busy machine.
LONGEST_WAIT = 0.3

# Packages of many files (or entries), inside the model folder and outside.
MANY_FILES = {"400,000 empty files inside the model folder",
              "the most empty files the encoder takes inside the model folder",
              "one empty file more than the encoder takes inside the model folder",
              "400,000 empty files outside the model folder",
              "a folder package of 400,000 files beside its library"}

# Refused by the encoder although libtorch's loader loads them: what they
# would write below the model folder is many times what the archive holds,
# or comes from data that several entries share.
BOMBS_INSIDE = {"a gigabyte of deflated zeros inside the model folder",
                "forty entries over one 16 MiB blob inside the model folder",
                "four entries over one 16 MiB blob inside the model folder",
                "256 MiB of deflated zeros inside the model folder after a 1 GiB hole",
                "an entry 1,000 folders deep inside the model folder",
                "4,000 one-file folders inside the model folder",
                "4,030 folders 31 deep from 12 KB of names inside the model folder",
                "400,000 empty files inside the model folder",
                "one empty file more than the encoder takes inside the model folder",
                "256 MiB of deflated zeros whose stream ends 8 MiB before its recorded size, a hole",
                "256 MiB of deflated zeros whose stream spans an 8 MiB hole in stored blocks"}


# Refused by the encoder although libtorch's loader loads them: an entry of
# the model folder whose data is not what its records say (the CRC-32, the
# sizes), or which lies inside another entry's data.
CORRUPT_INSIDE = {"a wrong CRC-32 inside the model folder",
                  "sizes 4 KB short inside the model folder",
                  "an entry inside another entry's data inside the model folder",
                  "a deflated stream that ends 4 KB before its recorded size inside the model folder"}


# What the encoder's refusals say.
REFUSALS = {
    "a gigabyte of deflated zeros inside the model folder": "bytes they hold",
    "forty entries over one 16 MiB blob inside the model folder": "share their data",
    "256 MiB of deflated zeros inside the model folder after a 1 GiB hole": "bytes they hold",
    "an entry 1,000 folders deep inside the model folder": "lies more than 32 folders deep in the model folder: ",
    "an entry 16,000 folders deep with a wrong CRC-32": "lies more than 32 folders deep in the model folder: ",
    "4,000 one-file folders inside the model folder": "would make more than 1024 folders",
    "400,000 empty files inside the model folder": "package holds more than 4096 entries to unpack",
    "one empty file more than the encoder takes inside the model folder":
        "package holds more than 4096 entries to unpack",
    "256 MiB of deflated zeros whose stream ends 8 MiB before its recorded size, a hole": "bytes they hold",
    "256 MiB of deflated zeros whose stream spans an 8 MiB hole in stored blocks": "bytes they hold",
    "a deflated stream that ends 4 KB before its recorded size inside the model folder":
        "its deflated data ends before its recorded size",
    "4,030 folders 31 deep from 12 KB of names inside the model folder": "would make more than 1024 folders",
    "a library whose last segment has no bytes and lies past its end":
        "is cut short: a loadable segment reaches past its end",
    "a library whose second segment lies at address 0": "are out of address order or overlap",
    "a library whose second segment lies at 0x1000": "are out of address order or overlap",
    "a wrong CRC-32 inside the model folder": "its CRC-32 does not match",
    "sizes 4 KB short inside the model folder": "its CRC-32 does not match",
    "an entry inside another entry's data inside the model folder": "share their data",
    "four entries over one 16 MiB blob inside the model folder": "share their data",
    "ten thousand one-file folders and no library":
        "Failed to find a generated so file for model 'model' in the package",
    "a model library cut to 4096 bytes": "is cut short: a loadable segment reaches past its end",
    "a model library cut to half": "is cut short: a loadable segment reaches past its end",
    "a library for another machine with a segment of 2**62 bytes": "is not a shared object for this machine",
    "a library with a segment of 2**62 bytes": "span more than an address space holds",
    "a library whose segment lies 1 TB up": "far more than they fill",
    "a folder package whose library is a FIFO": "is not a regular file",
}


def version(text):
    def edit(name, data):
        if name.endswith(".data/version"):
            return [] if text is None else [(name, text)]
        return [(name, data)]
    return edit


def corpus(package, out):
    """name -> a package file or folder."""
    top, model = top_folder(package), model_folder(package)
    entries = stored_entries(package)
    blob = Blob.stored(os.urandom(16 * MIB))
    zeros = Blob.deflated_zeros(GIB)
    folder_package, fifo_package, crowded_package = out / "folder", out / "fifo", out / "crowded"
    with zipfile.ZipFile(package) as archive:
        archive.extractall(folder_package)
        archive.extractall(fifo_package)
        archive.extractall(crowded_package)
    for i in range(400_000):
        (crowded_package / model / f"constant-{'x' * 90}-{i}").touch()
    library = next(p for p in (fifo_package / model).iterdir() if p.suffix == ".so")
    library.unlink()
    os.mkfifo(library)

    def past_the_end(data):
        # No bytes in the file, at an offset past its end (congruent with
        # its address, as the loader asks).
        last = segment(data, -1)
        page = 4096
        return with_segment(data, -1, file_size=0,
                            offset=(len(data) + page - 1) // page * page + GIB + last["address"] % page)

    notes = Blob.stored(b"notes of the model " * 1000)
    in_model = sum(name.startswith(model) for name, _ in entries)
    # Deflated zeros whose recorded size runs on over a hole of the file
    # after the stream's end: 8 MiB more than a 32nd of what they unpack to.
    zeros256 = Blob.deflated_zeros(256 * MIB)
    beyond = 8 * MIB + 256 * 1024
    # A whole deflate stream followed by 4 KB that it does not take.
    followed = notes.but(payload=Blob.deflated(notes.payload).payload + os.urandom(4096),
                         method=zipfile.ZIP_DEFLATED)
    inner = Blob.stored(b"inner data")
    outer = Blob.stored(b"x" * 100 + inner.local_header(f"{model}inner") + b"y" * 100)
    return {
        "valid": package,
        "a folder package": folder_package,
        "folder entries for the top folder": rewrite(package, out / "top.pt2", folders=[f"{top}/"]),
        "folder entries for the model's folders": rewrite(
            package, out / "folders.pt2",
            folders=[f"{top}/", f"{top}/data/", f"{top}/data/aotinductor/", model, model + "sub/"]),
        "deflated entries": rewrite(package, out / "deflated.pt2", compression=zipfile.ZIP_DEFLATED),
        "ZIP64 records and a comment": write_zip(out / "zip64.pt2", entries, zip64=True,
                                                 comment=b"a comment"),
        "entries outside the model folder": rewrite(
            package, out / "extra.pt2",
            extra=[(f"{top}/extra/notes.txt", b"notes"), ("elsewhere/data/aotinductor/model/x.so", b"x"),
                   (f"{top}/../escaped", b"x"), ("flat", b"x")]),
        "constants and nested entries": rewrite(
            package, out / "constants.pt2",
            extra=[(f"{top}/data/constants/sub/weights.bin", b"w" * 1000), (model + "sub/notes.txt", b"n"),
                   (model + "./dot.txt", b"d")]),
        "version 11": rewrite(package, out / "v11.pt2", version(b"11\n")),
        "a version too large for any number": rewrite(package, out / "vhuge.pt2",
                                                       version(b"9" * 40 + b"\n")),
        "no version record": rewrite(package, out / "vnone.pt2", version(None)),
        "forty entries over one 16 MiB blob outside the model folder": write_zip(
            out / "shared-outside.pt2", entries + [(f"{top}/blob/{i}", blob) for i in range(40)]),
        "forty entries over one 16 MiB blob inside the model folder": write_zip(
            out / "shared-inside.pt2", entries + [(f"{model}blob{i}", blob) for i in range(40)]),
        "four entries over one 16 MiB blob inside the model folder": write_zip(
            out / "shared-four.pt2", entries + [(f"{model}blob{i}", blob) for i in range(4)]),
        "a gigabyte of deflated zeros outside the model folder": write_zip(
            out / "zeros-outside.pt2", entries + [(f"{top}/zeros.bin", zeros)]),
        "a gigabyte of deflated zeros inside the model folder": write_zip(
            out / "zeros-inside.pt2", entries + [(f"{model}zeros.bin", zeros)]),
        "ten thousand one-file folders and no library": write_zip(
            out / "folders-outside.pt2",
            [(f"{top}/f{i}/x", Blob.stored(b"x")) for i in range(10_000)] +
            [(n, b) for n, b in entries if not n.endswith(".so")]),
        # (A thousand: the file system may take tens of seconds to remove ten
        # thousand folders.)
        "a thousand one-file folders inside the model folder": write_zip(
            out / "folders-inside.pt2", entries + [(f"{model}f{i}/x", Blob.stored(b"x")) for i in range(1000)]),
        "a model library cut to 4096 bytes": rewrite(package, out / "cut.pt2",
                                                     library_edit(lambda data: data[:4096])),
        "a model library cut to half": rewrite(package, out / "half.pt2",
                                               library_edit(lambda data: data[:len(data) // 2])),
        "a library for another machine with a segment of 2**62 bytes": rewrite(
            package, out / "machine.pt2",
            library_edit(lambda data: with_last_segment(with_machine(data, EM_AARCH64), 1 << 62))),
        "a library with a segment of 2**62 bytes": rewrite(
            package, out / "huge.pt2", library_edit(lambda data: with_last_segment(data, 1 << 62))),
        "a library whose segment lies 1 TB up": rewrite(
            package, out / "terabyte.pt2", library_edit(lambda data: with_last_segment(data, shift=1 << 40))),
        "a folder package whose library is a FIFO": fifo_package,
        "a folder package of 400,000 files beside its library": crowded_package,
        # A sparse file: the hole takes no room on disk, and no entry holds it.
        "256 MiB of deflated zeros inside the model folder after a 1 GiB hole": write_zip(
            out / "sparse.pt2", [Gap(GIB)] + entries + [(f"{model}zeros.bin", Blob.deflated_zeros(256 * MIB))]),
        "an entry 1,000 folders deep inside the model folder": write_zip(
            out / "deep.pt2", entries + [(model + "a/" * 1000 + "x", Blob.stored(b"x"))]),
        "4,030 folders 31 deep from 12 KB of names inside the model folder": write_zip(
            out / "bushy.pt2", entries + [(f"{model}{i}/" + "a/" * 30 + "x", Blob.stored(b"x")) for i in range(130)]),
        "an entry 16,000 folders deep with a wrong CRC-32": write_zip(
            out / "deep-crc.pt2", entries + [(model + "a/" * 16_000 + "x", Blob.stored(b"x").but(crc=1))]),
        "4,000 one-file folders inside the model folder": write_zip(
            out / "wide.pt2", entries + [(f"{model}{i}/x", Blob.stored(b"x")) for i in range(4000)]),
        "a folder 32 deep inside the model folder": write_zip(
            out / "deep32.pt2", entries + [(model + "a/" * 32 + "x", Blob.stored(b"x"))]),
        "a library whose last segment has no bytes and lies past its end": rewrite(
            package, out / "past-end.pt2", library_edit(past_the_end)),
        "a library whose second segment lies at address 0": rewrite(
            package, out / "address0.pt2", library_edit(lambda data: with_segment(data, 1, address=0))),
        "a wrong CRC-32 inside the model folder": write_zip(
            out / "crc.pt2", entries + [(f"{model}notes", notes.but(crc=notes.crc ^ 1))]),
        "sizes 4 KB short inside the model folder": write_zip(
            out / "short.pt2", entries + [(f"{model}notes", notes.but(size=notes.size - 4096,
                                                                      recorded=notes.size - 4096))]),
        "an entry inside another entry's data inside the model folder": write_zip(
            out / "into.pt2", entries + [(f"{model}outer", outer), (f"{model}inner", Into(outer, 100, inner))]),
        "a library whose second segment lies at 0x1000": rewrite(
            package, out / "address4k.pt2", library_edit(lambda data: with_segment(data, 1, address=0x1000))),
        "400,000 empty files inside the model folder": write_zip(
            out / "files.pt2", entries + [(f"{model}{i}", Blob.stored(b"")) for i in range(400_000)]),
        "the most empty files the encoder takes inside the model folder": write_zip(
            out / "files-most.pt2",
            entries + [(f"{model}{i}", Blob.stored(b"")) for i in range(MAX_FILES - in_model)]),
        "one empty file more than the encoder takes inside the model folder": write_zip(
            out / "files-more.pt2",
            entries + [(f"{model}{i}", Blob.stored(b"")) for i in range(MAX_FILES - in_model + 1)]),
        "400,000 empty files outside the model folder": write_zip(
            out / "files-outside.pt2", entries + [(f"{top}/other/{i}", Blob.stored(b"")) for i in range(400_000)]),
        "256 MiB of deflated zeros whose stream ends 8 MiB before its recorded size, a hole": write_zip(
            out / "hole-after-stream.pt2",
            entries + [(f"{model}zeros.bin", zeros256.but(recorded=len(zeros256.payload) + beyond)), Gap(beyond)]),
        "256 MiB of deflated zeros whose stream spans an 8 MiB hole in stored blocks": write_zip(
            out / "hole-in-stream.pt2",
            entries + [(f"{model}zeros.bin", Blob.deflated_zeros_over_hole(256 * MIB, beyond))]),
        "a deflated stream that ends 4 KB before its recorded size inside the model folder": write_zip(
            out / "stream-short.pt2", entries + [(f"{model}notes", followed)]),
    }


def load_all(paths, scratch):
    """{path: {"ours": record, "libtorch": record}} of package_loads.py for
    every path (its lines for the load merged), in children that go on after
    one crashes: a crashed load's record has its signal as outcome, and no
    seconds; a crashed run's, its signal as rows."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OMP_NUM_THREADS="1")
    results = {path: {} for path in paths}
    pending = list(paths)
    for run in itertools.count():
        done = subprocess.run([sys.executable, "-c", "import package_loads; package_loads.main()",
                               str(scratch / f"run-{run}"), *pending],
                              capture_output=True, text=True, env=env, timeout=300)
        lines = [json.loads(text) for text in done.stdout.splitlines() if text.startswith("{")]
        for line in lines:
            if "start" not in line:
                results[line["package"]].setdefault(line["loader"], {}).update(line)
        if done.returncode == 0:
            return results
        assert lines and ("start" in lines[-1] or "outcome" in lines[-1]), done.stderr[-3000:]
        last = lines[-1]
        ended = (f"crashed: {signal.Signals(-done.returncode).name}" if done.returncode < 0
                 else f"exited: {done.returncode}")
        if "start" in last:
            results[last["package"]][last["loader"]] = {"outcome": ended, "seconds": None}
        else:
            results[last["package"]][last["loader"]]["rows"] = ended
        # (libtorch's loader is not tried after the encoder crashed.)
        results[last["package"]].setdefault("libtorch", {"outcome": "not tried", "seconds": None})
        pending = pending[pending.index(last["package"]) + 1:]
        if not pending:
            return results


def size_of(path):
    if path.is_file():
        return path.stat().st_size
    return sum(p.lstat().st_size for p in path.rglob("*"))


def test_the_encoder_loads_what_libtorchs_loader_loads(tmp_path):
    package = encoder_package()
    cases = corpus(package, tmp_path / "corpus")
    paths = [str(path) for path in cases.values()]
    with ThreadPoolExecutor(3) as pool:
        parts = pool.map(lambda k: load_all(paths[k::3], tmp_path / f"loads-{k}"), range(3))
    results = {path: loads for part in parts for path, loads in part.items()}
    # (Its 400,000 files would stay in the kept temporary folders.)
    shutil.rmtree(cases["a folder package of 400,000 files beside its library"])
    # Every case's every check, so that a failure names all that went wrong.
    problems = []
    for name, path in cases.items():
        ours, theirs = results[str(path)]["ours"], results[str(path)]["libtorch"]
        print(f"{name}: ours {ours['outcome'][:100]!r} ({ours['seconds']:.3f} s, {ours['written']} B, "
              f"made {ours['made']}, lock waited {ours['longest_wait']:.3f} s from {ours['wait_from']:.3f} s); "
              f"libtorch {theirs['outcome'][:100]!r} ({theirs['seconds']} s, {theirs.get('written')} B, "
              f"lock waited {theirs.get('longest_wait')} s)")

        def check(holds, what):
            if not holds:
                problems.append((name, what, ours, theirs))

        check(ours["outcome"] == "loaded" or ours["outcome"].startswith("TransformerError: "), "the outcome's kind")
        check(ours.get("left") == [], "nothing left")
        if name in REFUSALS:
            check(REFUSALS[name] in ours["outcome"], "the refusal")
        else:
            check(ours["outcome"] == "loaded", "loaded")
        libtorch_loaded = theirs["outcome"] == "loaded"
        if name in BOMBS_INSIDE or name in CORRUPT_INSIDE:
            check(libtorch_loaded and ours["outcome"].startswith("TransformerError: "), "libtorch's loader loads it")
        if name in BOMBS_INSIDE:
            check(ours["written"] < MIB and not ours["made"], "refused before anything is made")
        elif libtorch_loaded and name not in CORRUPT_INSIDE:
            check(ours["outcome"] == "loaded", "loaded as libtorch's loader loads it")
        if ours["outcome"] == "loaded":
            check(isinstance(ours.get("rows"), list) and ours["rows"], "ran")
            if isinstance(theirs.get("rows"), list):
                check(ours["rows"] == theirs["rows"], "the rows of libtorch's run")
        if name in MANY_FILES:
            check(ours["longest_wait"] <= LONGEST_WAIT, "the lock let go")
        if libtorch_loaded:
            check(ours["written"] <= theirs["written"] + 64 * 1024, "no more written than libtorch's loader writes")
        else:
            check(ours["written"] <= size_of(cases[name]), "no more written than the package holds")
        if theirs["seconds"] is not None and not theirs["outcome"].startswith("blocked"):
            check(ours["seconds"] <= 4 * theirs["seconds"] + 0.5, "no more than a few times as long")
    assert not problems, "\n".join(map(repr, problems))
    # The corpus reaches what it is for: libtorch's loader loads the bombs,
    # crashes on the cut libraries and those out of address order, loads
    # the deepest folders the encoder takes and blocks on the FIFO.
    outcome = {name: results[str(path)]["libtorch"]["outcome"] for name, path in cases.items()}
    assert outcome["a model library cut to half"] == "crashed: SIGBUS"
    assert outcome["a library whose last segment has no bytes and lies past its end"] == "crashed: SIGBUS"
    assert outcome["a library whose second segment lies at address 0"] == "exited: 127"
    assert outcome["a library whose second segment lies at 0x1000"] == "crashed: SIGSEGV"
    assert outcome["a folder 32 deep inside the model folder"] == "loaded"
    assert outcome["a folder package whose library is a FIFO"].startswith("blocked")


# --- Every form of package torch writes ----------------------------------------

# What the encoder's refusals of forms say (every copy of each).
LACKING = "17 of the model's 17 constants have no data (the first: 'embed.weight'): "
FORM_REFUSALS = {
    # Constants pickled apart (which neither loader reads), or nowhere:
    # libtorch's loader loads them and crashes at the first run.
    "pickled": LACKING,
    "apart": LACKING,
    # The C++ sources alone, which libtorch's loader compiles.
    "sources": "Failed to find a generated so file for model 'model' in the package",
    # 64 MiB of zeros deflated a thousandfold: more than the bound of what
    # deflated entries may unpack to (libtorch's loader loads it).
    "zeros deflated": "more than 32 times the ",
    # A weights blob cut short: libtorch's loader reads past its end (SIGBUS,
    # or a zero past the last byte).
    "blob cut to half": "bytes that the model library's constants take",
    "blob emptied": "bytes that the model library's constants take",
    "blob a byte short": "bytes that the model library's constants take",
    "blob left out": LACKING,
    "blob given as a FIFO in a folder": "is not a regular file",
}

# How libtorch's loader fares with the forms the encoder refuses: "crashed"
# at the load, "run crashed" (loaded, its first run crashed), or "ran".
LIBTORCH_ON_REFUSALS = {
    "pickled": "run crashed",
    "apart": "run crashed",
    "blob cut to half": "crashed",
    "blob emptied": "crashed",
    "blob a byte short": "ran",
    "blob left out": "run crashed",
}


def file_system(path):
    """The type of the file system that `path` lies on (/proc/self/mounts)."""
    path = os.path.realpath(path)
    best, kind = "", None
    with open("/proc/self/mounts") as mounts:
        for line in mounts:
            _, point, fs_type, *_ = line.split()
            point = point.replace("\\040", " ")
            if (path == point or path.startswith(point.rstrip("/") + "/")) and len(point) >= len(best):
                best, kind = point, fs_type
    return kind


def sparse_copies(package, out):
    """tool -> a copy of the package file in the folder `out` that the tool
    made sparse (leaving holes for its blocks of zeros), for each tool there
    is: cp --sparse=always, fallocate --dig-holes (on a plain copy), tar -S
    (of cp's copy, whose holes it keeps, and extracted) and rsync -S."""
    out.mkdir(parents=True, exist_ok=True)
    copies = {"cp --sparse=always": out / "cp.pt2"}
    subprocess.run(["cp", "--sparse=always", str(package), str(copies["cp --sparse=always"])], check=True)
    if shutil.which("fallocate"):
        copies["fallocate --dig-holes"] = out / "dug.pt2"
        shutil.copyfile(package, copies["fallocate --dig-holes"])
        subprocess.run(["fallocate", "--dig-holes", str(copies["fallocate --dig-holes"])], check=True)
    if shutil.which("tar"):
        (out / "tar").mkdir()
        subprocess.run(["tar", "-S", "-cf", str(out / "package.tar"), "-C", str(out), "cp.pt2"], check=True)
        subprocess.run(["tar", "-xf", str(out / "package.tar"), "-C", str(out / "tar")], check=True)
        (out / "package.tar").unlink()
        copies["tar -S"] = out / "tar" / "cp.pt2"
    if shutil.which("rsync"):
        copies["rsync -S"] = out / "rsync.pt2"
        subprocess.run(["rsync", "-S", str(package), str(copies["rsync -S"])], check=True)
    return copies


def blob_edit(change):
    """An edit (for rewrite) that passes the weights blob's bytes through
    change(data) -> data, or drops it when that gives None."""
    def edit(name, data):
        if not name.endswith(".blob"):
            return [(name, data)]
        changed = change(data)
        return [] if changed is None else [(name, changed)]
    return edit


def form_corpus(forms, out, shared_memory):
    """name -> (form, package file or folder; an edited package's form is
    its name): each form's .pt2, its folder, a deflated copy and sparse
    copies on disk and in `shared_memory` (a tmpfs folder, or None), but
    for the forms that lack their constants (a folder and a sparse copy on
    disk) and the C++ sources alone (as written); and weights blobs cut,
    left out, doubled and given as a FIFO."""
    cases = {}
    for path in sorted(forms.glob("*.pt2")):
        form = path.stem
        cases[form] = (form, path)
        if form == "sources":
            continue
        folder = out / form / "folder"
        with zipfile.ZipFile(path) as archive:
            archive.extractall(folder)
        cases[f"{form} as a folder"] = (form, folder)
        lacking = FORM_REFUSALS.get(form) == LACKING
        if not lacking:
            cases[f"{form} deflated"] = (form, rewrite(path, out / form / "deflated.pt2",
                                                       compression=zipfile.ZIP_DEFLATED))
        places = {"on disk": out / form / "sparse"}
        if shared_memory is not None and not lacking:
            places["on tmpfs"] = shared_memory / form
        for place, where in places.items():
            for tool, copy in sparse_copies(path, where).items():
                if not lacking or tool == "cp --sparse=always":
                    cases[f"{form} sparse by {tool} {place}"] = (form, copy)

    blob = forms / "blob.pt2"
    top = top_folder(blob)
    edited = {
        "blob cut to half": blob_edit(lambda data: data[:len(data) // 2]),
        "blob emptied": blob_edit(lambda data: b""),
        "blob a byte short": blob_edit(lambda data: data[:-1]),
        "blob left out": blob_edit(lambda data: None),
        # The last blob in the archive's order is the one taken.
        "two blobs, the last of zeros": lambda name, data: (
            [(name, data), (name[:-5] + "-zeros.blob", bytes(len(data)))] if name.endswith(".blob")
            else [(name, data)]),
        "two blobs, the first of zeros": lambda name, data: (
            [(name[:-5] + "-zeros.blob", bytes(len(data))), (name, data)] if name.endswith(".blob")
            else [(name, data)]),
    }
    for name, edit in edited.items():
        cases[name] = (name, rewrite(blob, out / "edited" / f"{len(cases)}.pt2", edit))
    fifo = out / "edited" / "fifo"
    with zipfile.ZipFile(blob) as archive:
        archive.extractall(fifo)
    weights = next((fifo / top).rglob("*.blob"))
    weights.unlink()
    os.mkfifo(weights)
    cases["blob given as a FIFO in a folder"] = ("blob given as a FIFO in a folder", fifo)
    cases["default with a stray blob"] = ("default with a stray blob", rewrite(
        forms / "default.pt2", out / "edited" / "stray.pt2",
        extra=[(f"{top_folder(forms / 'default.pt2')}/data/aotinductor/model/stray.blob", bytes(64))]))
    return cases


def expected_refusal(name, form):
    for key in (name, form):
        if key in FORM_REFUSALS:
            return FORM_REFUSALS[key]
    return None


def test_every_form_torch_writes_runs_as_libtorchs_loader_runs_it(tmp_path):
    """Every form of package that torch writes (package_forms.py), as a file,
    a folder, deflated and sparse-copied by every tool there is (on disk and
    on tmpfs), beside libtorch's loader in a child: the encoder runs it with
    the rows of libtorch's run, or refuses it with what is missing where
    libtorch's loader crashes (or runs a blob cut by a byte, reading a zero
    past its end), and the C++ sources alone. A sparse copy is unpacked
    sparse: holes of the package's stored entries are neither written nor
    take room (the 64 MiB of zeros of the "zeros" form). On main every form
    whose constants lie in a weights blob loaded and crashed at its first
    run, those without their constants too, and sparse copies of the
    "zeros" form were refused."""
    from test_coref import package_forms
    forms = package_forms()
    assert not list(forms.glob("*.failed")), [p.read_text()[-2000:] for p in forms.glob("*.failed")]
    shared_memory = None
    if os.path.isdir("/dev/shm"):
        shared_memory = pathlib.Path(tempfile.mkdtemp(prefix="lintara-forms-", dir="/dev/shm"))
    try:
        cases = form_corpus(forms, tmp_path / "corpus", shared_memory)
        paths = [str(path) for _, path in cases.values()]
        with ThreadPoolExecutor(3) as pool:
            parts = pool.map(lambda k: load_all(paths[k::3], tmp_path / f"loads-{k}"), range(3))
        results = {path: loads for part in parts for path, loads in part.items()}
        sizes = {name: size_of(path) for name, (_, path) in cases.items()}
        sparse = {name: os.stat(path).st_blocks * 512 for name, (_, path) in cases.items() if " sparse by " in name}
    finally:
        if shared_memory is not None:
            shutil.rmtree(shared_memory)
    unpacked_on = file_system(tmp_path)
    default_rows = results[str(cases["default"][1])]["libtorch"]["rows"]
    assert isinstance(default_rows, list) and default_rows, default_rows

    problems = []
    for name, (form, path) in cases.items():
        ours, theirs = results[str(path)]["ours"], results[str(path)]["libtorch"]
        print(f"{name}: ours {ours['outcome'][:120]!r} ({ours['seconds']} s, {ours.get('written')} B, "
              f"unpacked {ours.get('unpacked')}); libtorch {theirs['outcome'][:100]!r} "
              f"({theirs['seconds']} s, {theirs.get('written')} B), its run {str(theirs.get('rows'))[:60]!r}")

        def check(holds, what):
            if not holds:
                problems.append((name, what, ours, theirs))

        refusal = expected_refusal(name, form)
        theirs_ran = isinstance(theirs.get("rows"), list)
        check(ours.get("left") == [], "nothing left")
        if refusal is None:
            check(ours["outcome"] == "loaded", "loaded")
            check(isinstance(ours.get("rows"), list) and ours["rows"], "ran")
            if name != "default with a stray blob":
                check(theirs_ran and ours.get("rows") == theirs["rows"], "the rows of libtorch's run")
            if form in ("zeros", "default", "mapped", "blob", "blob-alone", "pickled-alone"):
                check(ours.get("rows") == default_rows, "the rows of the default form")
        else:
            check(ours["outcome"].startswith(f"TransformerError: could not load AOTInductor transformer '{path}': ")
                  and refusal in ours["outcome"], "the refusal")
        libtorch_fares = LIBTORCH_ON_REFUSALS.get(name, LIBTORCH_ON_REFUSALS.get(form))
        if libtorch_fares == "crashed":
            check(theirs["outcome"].startswith("crashed"), "libtorch's loader crashes at the load")
        elif libtorch_fares == "run crashed":
            check(theirs["outcome"] == "loaded" and str(theirs.get("rows")).startswith("crashed"),
                  "libtorch's loader crashes at the run")
        elif libtorch_fares == "ran":
            check(theirs_ran, "libtorch's loader runs it")
        if theirs["outcome"] == "loaded":
            check(ours["written"] <= theirs["written"] + 64 * 1024, "no more written than libtorch's loader writes")
        else:
            check(ours["written"] <= sizes[name], "no more written than the package holds")
        if theirs["seconds"] is not None and not theirs["outcome"].startswith("blocked"):
            check(ours["seconds"] <= 4 * theirs["seconds"] + 0.5, "no more than a few times as long")
        if form == "zeros" and " sparse by " in name:
            # The copy is sparse, and so is what the encoder unpacks: it
            # writes what the copy stores, and on a file system that keeps
            # the holes it writes (tmpfs fills them as the model reads them).
            check(sparse[name] < 16 * MIB, "the copy is sparse")
            check(ours["written"] < 16 * MIB, "the holes are not written")
            size, room = ours.get("unpacked") or (0, 0)
            check(size > 64 * MIB and (unpacked_on == "tmpfs" or room < 16 * MIB), "the unpacked library is sparse")
    assert not problems, "\n".join(map(repr, problems))
    # The corpus reaches what it is for: sparse copies by each tool there is,
    # and libtorch's loader refuses a stray blob beside a library that keeps
    # its constants.
    assert {"cp --sparse=always", "fallocate --dig-holes", "tar -S"} <= {
        name.split(" sparse by ")[1].rsplit(" on ", 1)[0] for name in cases if " sparse by " in name}
    assert results[str(cases["default with a stray blob"][1])]["libtorch"]["outcome"].startswith("RuntimeError")
