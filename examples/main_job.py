"""The main job from Python: builds a pipeline over a model directory, runs it
over a text file and prints the resulting document as CoNLL-U. What CoNLL-U
does not carry goes to standard error: the document's language, each
sentence's sentiment class and the coreference chains, where the pipeline
sets them.

    PYTHONPATH=build/python python3 examples/main_job.py MODEL_DIR TEXT_FILE [LANGUAGE [PROCESSORS]]

PROCESSORS is a comma-separated list of processor names (default "tokenize").
"""

from __future__ import annotations

import sys
from pathlib import Path

import _lintara


def main(argv: list[str]) -> int:
    if not 3 <= len(argv) <= 5:
        print(f"usage: {argv[0]} MODEL_DIR TEXT_FILE [LANGUAGE [PROCESSORS]]", file=sys.stderr)
        return 2
    model_dir, text_file = Path(argv[1]), Path(argv[2])
    language = argv[3] if len(argv) > 3 else "en"
    processors = argv[4] if len(argv) > 4 else "tokenize"
    try:
        text = text_file.read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as error:
        print(f"cannot read {text_file}: {error}", file=sys.stderr)
        return 1
    try:
        pipeline = _lintara.Pipeline(language, processors, model_dir=model_dir,
                                     verify_model_checksums=True)
        document = pipeline(text)
    except (RuntimeError, ValueError, NotImplementedError, OSError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    # A CoNLL-U file ends every sentence, the last one included, with an
    # empty line; to_conll() gives the blocks without it.
    conllu = document.to_conll()
    if conllu:
        sys.stdout.write(conllu + "\n\n")
    if document.lang:
        print(f"language: {document.lang}", file=sys.stderr)
    sentiments = [s.sentiment for s in document.sentences if s.sentiment is not None]
    if sentiments:
        print("sentiment:", " ".join(map(str, sentiments)), file=sys.stderr)
    for chain in document.coref:
        print(f"coreference chain {chain.index}: {len(chain.mentions)} mentions,"
              f" {chain.representative_text!r}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
