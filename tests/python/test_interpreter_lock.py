"""Every computing entry point of the module releases the interpreter lock
while the library computes: the pipeline's runs (a string, a document and a
list of each), every processor class's runs and direct calls, and the
computing methods of the plans, the three subword tokenizers and the
transformer encoder. Another thread counts how often it got to run inside
each call (interpreter_lock.py): never, where the lock stays held."""

import pytest

import _lintara
from interpreter_lock import progress_during
from lab_models import ROWS, open_lab, write_models
from test_coref import encoder_package
from test_pipeline import PROCESSOR_CLASSES

pytestmark = pytest.mark.usefixtures("single_thread")


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    package = encoder_package()
    return open_lab(write_models(tmp_path_factory.mktemp("models"), package), package)


COMPONENTS = ["Pipeline", "CharLMPlan", "CorefPlan", "MorphSegPlan", "WordPieceTokenizer",
              "ByteBPETokenizer", "XLMRobertaTokenizer", "TransformerEncoder"]


def test_every_computing_method_has_a_row():
    """The rows cover every public method of the classes that compute (a
    method added later must join them); the processors' run methods are
    the base class's, run once for each processor class."""
    def methods(cls):
        names = {name for name, value in vars(cls).items()
                 if callable(value) and not name.startswith("_")}
        return (names | {"__call__"} & set(vars(cls))) - {"runtime_version"}

    base = methods(_lintara.Processor)
    assert base == {"__call__", "process", "bulk_process"}
    expected = {f"{name}.{method}" for name, cls in PROCESSOR_CLASSES.items()
                for method in base | methods(cls)}
    expected |= {f"{cls}.{method}" for cls in COMPONENTS
                 for method in methods(getattr(_lintara, cls))}
    assert {row.split("-")[0] for row in ROWS} == expected


@pytest.mark.parametrize("row", list(ROWS))
def test_computing_calls_release_the_interpreter_lock(lab, row):
    make = ROWS[row]
    # A call that keeps the lock never lets this thread run inside it; one
    # that releases it does so while it computes, unless the computing is
    # over before this thread wakes up: grow the input until this thread is
    # seen running inside a call, or a call takes half a second.
    for n in (2 ** k for k in range(20)):
        function, args = make(lab, n)
        _, readings, seconds = progress_during(function, *args)
        if readings > 100 or seconds > 0.5:
            break
    assert readings > 100, f"{row}: never released in calls of up to {seconds:.2f} s"
