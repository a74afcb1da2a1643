"""The generated Unicode 15.1 tables of the subword tokenizers are what the
generator makes of the pinned unicodedata2 package."""

import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent


def test_subword_tables_match_the_generator(tmp_path):
    output = tmp_path / "unicode_tables.cpp"
    subprocess.run([sys.executable, str(ROOT / "scripts" / "gen_unicode_tables.py"), "--subword", str(output)],
                   check=True, capture_output=True)
    committed = ROOT / "encoders" / "subword" / "unicode_tables.cpp"
    assert output.read_bytes() == committed.read_bytes()
