import _lintara


def test_version():
    assert _lintara.__version__ == "0.1.0"
