"""The main job's output is a CoNLL-U file a validator accepts: sentence
blocks each followed by one empty line, the last one included. The README's
Python examples run as written, in order, in one session at the interactive
prompt, over the model directory that its own command writes."""

import os
import pathlib
import re
import subprocess
import sys

import _lintara
import pytest

from fixtures.conllu_rules import conllu_file_problems, conllu_problems
from fixtures.example_models import fixture_models
from test_coref import encoder_package

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    return fixture_models().write_model_dir(tmp_path_factory.mktemp("models"))


def run_main_job(models, text_file, processors):
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(_lintara.__file__).parent))
    return subprocess.run(
        [sys.executable, str(ROOT / "examples" / "main_job.py"), str(models), str(text_file),
         "en", processors],
        capture_output=True, text=True, env=env, timeout=300, check=True)


@pytest.mark.parametrize("processors", [
    "tokenize",
    "langid,tokenize,mwt,pos,lemma,depparse,ner,sentiment,constituency,morphseg",
])
def test_main_job_prints_a_valid_conllu_file(models, processors):
    out = run_main_job(models, ROOT / "examples" / "sample.txt", processors).stdout
    assert out.count("# sent_id = ") > 1
    assert conllu_file_problems(out) == []
    assert conllu_problems(out) == []


def test_main_job_prints_nothing_for_a_text_without_sentences(models, tmp_path):
    empty = tmp_path / "empty.txt"
    empty.write_text("   \n", encoding="utf-8")
    assert run_main_job(models, empty, "tokenize").stdout == ""


@pytest.mark.parametrize("text, problems", [
    ("", []),
    ("# sent_id = 0\n1\ta\t_\t_\t_\t_\t_\t_\t_\t_\n\n", []),
    ("# sent_id = 0\n1\ta\t_\t_\t_\t_\t_\t_\t_\t_\n\n# sent_id = 1\n1\tb\t_\t_\t_\t_\t_\t_\t_\t_\n\n", []),
    ("# sent_id = 0\n1\ta\t_\t_\t_\t_\t_\t_\t_\t_", ["the file does not end with a line break",
                                                   "missing empty line after the last sentence"]),
    ("# sent_id = 0\n1\ta\t_\t_\t_\t_\t_\t_\t_\t_\n", ["missing empty line after the last sentence"]),
    ("# sent_id = 0\n1\ta\t_\t_\t_\t_\t_\t_\t_\t_\n\n\n", ["extra empty line at line 4"]),
    ("\n# sent_id = 0\n1\ta\t_\t_\t_\t_\t_\t_\t_\t_\n\n", ["empty line before the first sentence"]),
    ("# sent_id = 0\n1\ta\t_\t_\t_\t_\t_\t_\t_\t_\n\n# sent_id = 0\n1\tb\t_\t_\t_\t_\t_\t_\t_\t_\n\n",
     ["sent_id repeated at line 4: '# sent_id = 0'"]),
])
def test_file_rules(text, problems):
    assert conllu_file_problems(text) == problems


def test_main_script_writes_a_conllu_file_to_standard_output():
    """scripts/main.sh > out.conllu: the install, the build and the model
    writer print to standard error, the job's CoNLL-U alone to standard
    output."""
    build = pathlib.Path(_lintara.__file__).resolve().parent.parent
    env = dict(os.environ, BUILD_DIR=os.path.relpath(build, ROOT))
    out = subprocess.run([str(ROOT / "scripts" / "main.sh")], capture_output=True, text=True,
                         env=env, timeout=900, check=True).stdout
    assert out.startswith("# ")
    assert conllu_file_problems(out) == []
    assert conllu_problems(out) == []


def readme_python_examples():
    """The Python examples of the README's part "From Python", in order."""
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    part = readme[readme.index("### From Python"):readme.index("### From C++")]
    return re.findall(r"^```python\n(.*?)^```", part, flags=re.M | re.S)


def test_the_readme_python_examples_run_in_order_in_one_session(tmp_path):
    """Over the model directory of `examples/fixture_models.py DIR` (here with
    the coreference package compiled once per build), each example where the
    README writes "/tmp/lintara-models"; in a folder of its own, as the
    examples write files. The session is the interactive prompt, each
    example pasted into it line by line and followed by one empty line (the
    Enter that ends a paste): the prompt ends a compound statement only at an
    empty line, so an example whose statement follows an indented block
    directly fails there with SyntaxError, as does one with an empty line
    inside a block. The CoNLL-U file that the examples write is one a
    validator accepts: every sentence id in it is unique."""
    models = fixture_models().write_model_dir(tmp_path / "models", coref_package=encoder_package())
    examples = readme_python_examples()
    assert len(examples) > 5 and any("TransformerEncoder(" in example for example in examples)
    session = "".join(f"print('example {i}', flush=True)\n{example}\n"
                      for i, example in enumerate(examples))
    session = session.replace("/tmp/lintara-models", str(models))
    assert "lintara-models" not in session
    work = tmp_path / "session"
    work.mkdir()
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(_lintara.__file__).parent))
    # Ctrl-C raises KeyboardInterrupt at the prompt, as in a terminal, also
    # where this process was started with SIGINT ignored (a background job),
    # which the interpreter would inherit and keep.
    done = subprocess.run([sys.executable, "-q", "-i", "-c",
                           "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)"],
                          input=session, capture_output=True, text=True, env=env, cwd=work,
                          timeout=600)
    # The prompt goes on after an error: the errors are in what it printed.
    error = re.search(r"Traceback \(most recent call last\)|^\w*(Error|Exception|Interrupt)\b",
                      done.stderr, flags=re.M)
    around = done.stderr[max(0, error.start() - 1500):error.start() + 1500] if error else ""
    assert done.returncode == 0 and error is None, (done.stdout[-2000:], around)
    assert f"example {len(examples) - 1}" in done.stdout
    # The Ctrl-C example's signal came while its run computed.
    assert "\nstopped\n" in done.stdout, done.stdout[-3000:]
    written = (work / "out.conllu").read_text(encoding="utf-8")
    assert written.count("# sent_id = ") > 1
    assert conllu_file_problems(written) == []
    assert conllu_problems(written) == []
