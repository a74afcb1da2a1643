"""The main job from Python: builds a pipeline over a model directory, runs it
over a text file and prints the resulting document as CoNLL-U.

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
    print(document.to_conll())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
