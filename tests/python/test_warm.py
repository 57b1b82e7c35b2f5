"""The tembic-warm command as a user runs it (`python -m tembic_warm`, the
console script's module): what it prints and returns for an index, a warm
index, --force and a folder that is not an index; its progress line only on
a terminal; and the README's flow after it: search, then tune with
apply=True switching BM25 on for a word only a function's body holds."""

import os
import pathlib
import pty
import re
import subprocess
import sys

import pytest

import tembic_py
from tembic_py import index_search, index_tune

from conftest import build_dated_index

try:
    import tembic_warm
except ImportError:  # a build directory on PYTHONPATH: the package is in the checkout
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))
    import tembic_warm

TREE = {
    "billing.py": "def settle_invoice(total):\n    # rounds the way a quokka would\n    return total\n",
    "shop.py": "import os\n\n\ndef open_cart(user):\n    return user\n\n\nclass Basket:\n    def add(self, item):\n"
               "        return item\n",
}


def run_warm(args, stderr=subprocess.PIPE, env=None):
    paths = [os.path.dirname(os.path.dirname(tembic_warm.__file__)), os.path.dirname(tembic_py.__file__)]
    env = dict(os.environ if env is None else env, PYTHONPATH=os.pathsep.join(paths))
    return subprocess.run([sys.executable, "-m", "tembic_warm", *args], stdout=subprocess.PIPE, stderr=stderr,
                          env=env, text=True, timeout=300)


@pytest.fixture
def index_dir(tmp_path_factory):
    return build_dated_index(tmp_path_factory, "warm", TREE)


def test_warm_then_warm_already_then_forced(index_dir):
    gen = os.path.join(index_dir, open(os.path.join(index_dir, "CURRENT")).read().strip())
    first = run_warm([index_dir])
    assert first.returncode == 0, first.stderr
    assert first.stdout.startswith(f"warmed {gen} (")
    assert "postings.bin, ann.bin, ann.files, ann.model.json, ann.calib, ann.stamp" in first.stdout
    for name in ("postings.bin", "ann.bin", "ann.files", "ann.model.json", "ann.calib", "ann.stamp"):
        assert os.path.isfile(os.path.join(gen, name)), name
    # Counts in the index's own units: nodes, terms, the vector index's size.
    nodes = tembic_py.index_build_report(index_dir.rsplit("/", 1)[0] + "/src", index_dir).nodes
    lines = first.stdout.splitlines()
    assert lines[0].startswith(f"warmed {gen} ({nodes} nodes) in ")
    assert re.fullmatch(r"  postings: \d+ terms over \d+ nodes, \d+ with the source text of their span", lines[1])
    assert re.fullmatch(rf"  vector index: \d+ of the {nodes} nodes, \d+(\.\d)? (bytes|KiB|MiB)", lines[2]), lines
    assert not re.search(r"\brows?\b|pools|crossover|edges", first.stdout)
    again = run_warm([index_dir])
    assert (again.returncode, again.stdout) == (0, f"{gen}: warm already, nothing written (--force writes its "
                                                   "files again)\n")
    forced = run_warm([index_dir, "--force"])
    assert forced.returncode == 0 and forced.stdout.startswith(f"warmed {gen} (")


@pytest.mark.parametrize("make, reason", [
    (lambda p: p / "missing", "is not a directory"),
    (lambda p: (p / "empty").mkdir() or p / "empty", "has no CURRENT naming a generation"),
])
def test_folder_that_is_not_an_index(tmp_path, make, reason):
    folder = make(tmp_path)
    done = run_warm([str(folder)])
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.startswith(f"tembic-warm: not an index: {folder} {reason}"), done.stderr


def test_progress_only_on_a_terminal(index_dir):
    master, slave = pty.openpty()
    try:
        shown = run_warm([index_dir, "--force"], stderr=slave)
    finally:
        os.close(slave)
    chunks = []
    while True:
        try:
            data = os.read(master, 65536)
        except OSError:
            break
        if not data:
            break
        chunks.append(data)
    os.close(master)
    assert shown.returncode == 0
    progress = b"".join(chunks).decode(errors="replace")
    assert "tembic: warm-up: postings" in progress
    assert "tembic: warm-up: vector graph" in progress and not re.search(r"\brows\b", progress)
    quiet = run_warm([index_dir, "--force"])
    assert quiet.returncode == 0 and "warm-up" not in quiet.stderr


def test_search_and_tuning_after_warming(index_dir):
    assert run_warm([index_dir]).returncode == 0
    tuned = index_tune(index_dir, [("quokka", "settle_invoice")], apply=True)
    assert tuned["wroteBm25"] is True
    line = next(line for line in index_search(index_dir, "quokka", 3, explain=True).splitlines()
                if "settle_invoice [Function]" in line)
    assert "bm25#1" in line


def test_command_edges(index_dir, tmp_path):
    """A linked index folder warms as search opens it; a path that is not
    UTF-8 or holds a NUL is a one-line error; Ctrl-C arriving once the files
    are in place reports the warm as done."""
    link = tmp_path / "linked"
    os.symlink(index_dir, link)
    linked = run_warm([str(link)])
    assert linked.returncode == 0, linked.stderr
    assert linked.stdout.startswith("warmed ")
    for bad in [os.fsdecode(b"/tmp/no-\xff-index"), "/tmp/nul\0index"]:
        code = ("import sys, tembic_warm\n"
                f"sys.exit(tembic_warm.main([{bad!r}]))")
        paths = [os.path.dirname(os.path.dirname(tembic_warm.__file__)), os.path.dirname(tembic_py.__file__)]
        r = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           env=dict(os.environ, PYTHONPATH=os.pathsep.join(paths)), timeout=300)
        assert r.returncode == 1, r.stderr
        assert r.stderr.startswith("tembic-warm: ") and r.stderr.count("\n") == 1, r.stderr
    # SIGINT at the last step of the commit: the warm is complete.
    code = ("import signal, sys, tembic_py, tembic_warm\n"
            "tembic_py._warm_kill_at_step(7, signal.SIGINT)\n"
            f"sys.exit(tembic_warm.main([{index_dir!r}, '--force']))")
    paths = [os.path.dirname(os.path.dirname(tembic_warm.__file__)), os.path.dirname(tembic_py.__file__)]
    late = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(paths)), timeout=300)
    assert late.returncode == 0, late.stderr
    assert late.stdout.startswith("warmed ")
