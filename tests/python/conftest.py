"""Fixtures shared by the Python tests."""

from __future__ import annotations

import pytest


@pytest.fixture(scope="module")
def single_thread():
    """One ATen intra-op thread for a test module: the library uses the pool as
    the process configured it, and on a busy machine a pool of many threads
    only slows the small test models down."""
    torch = pytest.importorskip("torch")
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


@pytest.fixture(scope="session")
def fuzz_bases(tmp_path_factory):
    """The argument fuzzer's base bundles, written once per session
    (argument_cases.write_bases)."""
    from argument_cases import write_bases

    return write_bases(tmp_path_factory.mktemp("fuzz-bases"))
