"""The interpreter may end at any moment: child interpreters that end while
searches, builds, warm-ups and awaitables are in flight (daemon threads,
loops with futures pending, `sys.exit` in a coroutine, a loop never closed,
jobs settling as the interpreter goes, Ctrl-C during a build), several at
once. Every child must end with the status Python gives its ending and
write nothing but Python's own text.

The counts here keep the run short, except for the forked children, whose
rare hang needs a hundred to show; TEMBIC_EXIT_RUNS, TEMBIC_EXIT_FORK_RUNS
and TEMBIC_EXIT_PARALLEL set them (bench/python/interpreter_exit_bench.py runs
the large counts and prints the failures per mode)."""

import os

import pytest

import tembic_py

from conftest import SANITIZED
from exit_modes import MODES, run_modes, write_tree

RUNS = int(os.environ.get("TEMBIC_EXIT_RUNS", "4"))
PARALLEL = int(os.environ.get("TEMBIC_EXIT_PARALLEL", "4"))


@pytest.fixture(scope="module")
def c_index(tmp_path_factory):
    root = tmp_path_factory.mktemp("exit")
    src = str(root / "src")
    write_tree(src)
    index = str(root / "index")
    tembic_py.index_build(src, index)
    return src, index, root


# Children per mode where a rare failure needs many to show: a child forked
# while the pools' workers run once hung in about 3 of 100.
MANY = {
    "a forked child of a process with workers": int(os.environ.get("TEMBIC_EXIT_FORK_RUNS", "100")),
    "a forked child that uses the module again": int(os.environ.get("TEMBIC_EXIT_FORK_RUNS", "100")) // 4,
}


# The address sanitizer's allocator of this compiler takes no lock around
# fork: a child forked while another thread of its parent is inside malloc
# waits for ever on the copied lock, whatever the module does. Children of
# fork are judged on the release module only.
FORKED = {"a forked child of a process with workers", "a forked child that uses the module again",
          "multiprocessing pools of each start method after awaitables"}


@pytest.mark.parametrize("mode", [
    pytest.param(m, marks=pytest.mark.skipif(SANITIZED and m in FORKED, reason="the sanitizer's allocator is not fork-safe"))
    for m in MODES])
def test_every_child_ends_with_pythons_own_status(c_index, mode):
    src, index, root = c_index
    scratch = root / ("scratch-" + str(list(MODES).index(mode)))
    runs = max(RUNS, MANY.get(mode, 0))
    parallel = max(PARALLEL, 8) if mode in MANY else PARALLEL
    failures = run_modes([mode], runs, parallel, src, index, str(scratch))[mode]
    assert failures == [], f"{len(failures)} of {runs} children failed:\n" + "\n".join(failures)
