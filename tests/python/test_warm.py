"""The tembic-warm command as a user runs it (`python -m tembic_warm`, the
console script's module): what it prints and returns for an index, a warm
index, --force and a folder that is not an index; its progress line only on
a terminal; the README's flow around it: search, warm in another process,
search again and tune with apply=True switching BM25 on for a word only a
function's body holds, each answer as a new process gives it; and an `Index`
session opened before a warm and a tuning in another process, which keeps
answering as it did; and the warm status of a generation never warmed, warm,
and rebuilt by each kind of rebuild."""

import asyncio
import json
import os
import pathlib
import pty
import re
import subprocess
import sys

import pytest

import tembic_py
from tembic_py import Index, index_build, index_search, index_search_ranked, index_tune

from conftest import build_dated_index, read_terminal, write_dated_tree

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


def child_env(env=None):
    paths = [os.path.dirname(os.path.dirname(tembic_warm.__file__)), os.path.dirname(tembic_py.__file__)]
    return dict(os.environ if env is None else env, PYTHONPATH=os.pathsep.join(paths))


def run_warm(args, stderr=subprocess.PIPE, env=None):
    return subprocess.run([sys.executable, "-m", "tembic_warm", *args], stdout=subprocess.PIPE, stderr=stderr,
                          env=child_env(env), text=True, timeout=300)


def run_python(code, *args):
    done = subprocess.run([sys.executable, "-c", code, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=child_env(), text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


QUERIES = ["quokka", "settle invoice", "open cart", "Basket add"]

# Every one-shot answer of QUERIES, and those of `session` when it is given,
# as JSON gives them back: ids, scores and channel ranks.
ANSWERS = """
import asyncio, json, tembic_py

def answers(index_dir, queries, session=None):
    out = {"ranked": [tembic_py.index_search_ranked(index_dir, q, 5) for q in queries],
           "text": [tembic_py.index_search(index_dir, q, 5, explain=True) for q in queries]}
    async def awaited():
        return [await tembic_py.search(index_dir, q, 5, explain=True) for q in queries]
    assert asyncio.run(awaited()) == out["text"]
    if session is not None:
        out["session"] = [session.search(q, k=5) for q in queries]
    return json.loads(json.dumps(out))
"""
exec(ANSWERS)


def answers_of_a_new_process(index_dir):
    """What a process that never searched the index before answers, a new
    session's searches included."""
    code = ANSWERS + "import sys\nprint(json.dumps(answers(sys.argv[1], json.loads(sys.argv[2]), " \
                     "tembic_py.Index.open(sys.argv[1]))))\n"
    return json.loads(run_python(code, index_dir, json.dumps(QUERIES)))


def bm25_line_of_settle_invoice(text):
    return "bm25#1" in next(line for line in text.splitlines() if "settle_invoice [Function]" in line)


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
    progress = read_terminal(master)
    assert shown.returncode == 0
    assert "tembic: warm-up: postings" in progress
    assert "tembic: warm-up: vector graph" in progress and not re.search(r"\brows\b", progress)
    quiet = run_warm([index_dir, "--force"])
    assert quiet.returncode == 0 and "warm-up" not in quiet.stderr


def test_search_and_tuning_after_warming(index_dir):
    # The process searches before the warm, as the README's flow does.
    cold = answers(index_dir, QUERIES)
    assert run_warm([index_dir]).returncode == 0
    warm = answers(index_dir, QUERIES)
    fresh = answers_of_a_new_process(index_dir)
    del fresh["session"]
    assert warm == fresh
    tuned = index_tune(index_dir, [("quokka", "settle_invoice")], apply=True)
    assert tuned["wroteBm25"] is True
    after = answers(index_dir, QUERIES)
    assert bm25_line_of_settle_invoice(after["text"][0])
    assert not bm25_line_of_settle_invoice(cold["text"][0])
    fresh = answers_of_a_new_process(index_dir)
    del fresh["session"]
    assert after == fresh


def test_a_session_keeps_its_answers_while_another_process_warms_and_tunes(index_dir):
    session = Index.open(index_dir)
    before = answers(index_dir, QUERIES, session)
    assert run_warm([index_dir]).returncode == 0
    run_python("import sys, tembic_py\n"
               "assert tembic_py.index_tune(sys.argv[1], [('quokka', 'settle_invoice')], apply=True)['wroteBm25']\n",
               index_dir)

    after = answers(index_dir, QUERIES, session)
    assert after["session"] == before["session"]

    async def awaited():
        return [await session.search_async(q, k=5) for q in QUERIES]
    assert json.loads(json.dumps(asyncio.run(awaited()))) == before["session"]
    # The one-shot calls of this process and a session opened now see the
    # warm and the tuning, as a new process does.
    fresh = answers_of_a_new_process(index_dir)
    assert bm25_line_of_settle_invoice(fresh["text"][0]) and fresh["ranked"] != before["ranked"]
    newer = Index.open(index_dir)
    assert {**after, "session": json.loads(json.dumps([newer.search(q, k=5) for q in QUERIES]))} == fresh
    assert fresh["session"] != before["session"]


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


def warm_statuses(index):
    """The warm status lines as the ranked search, its awaitable, a session
    and a fresh open report them, which must agree."""
    async def awaited():
        return (await tembic_py.search_ranked(index, "settle", 1))["warmStatus"]
    told = [index_search_ranked(index, "settle", 1)["warmStatus"], asyncio.run(awaited()),
            Index.open(index).warm_status, tembic_py._warm_status(index)]
    assert all(lines == told[0] for lines in told), told
    return told[0]


def traced_build(src, index):
    """Builds in a child with the phase trace on: its report and trace."""
    done = subprocess.run([sys.executable, "-c", "import sys, tembic_py\n"
                           "print(tembic_py.index_build(sys.argv[1], sys.argv[2]))", str(src), index],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300,
                          env=child_env(dict(os.environ, TEMBIC_PHASE_TRACE="1")))
    assert done.returncode == 0, done.stderr
    return done.stdout + done.stderr


def rebuild_tree():
    files = dict(TREE)
    files["billing.py"] += "\n\ndef refund(total):\n    return total\n"
    for m in range(10):
        files[f"mod{m}.py"] = f"def step_{m}(x):\n    return x\n"
    return files


def retime(src, files):
    p = src / "billing.py"
    t = os.stat(p).st_mtime_ns + 10**9
    os.utime(p, ns=(t, t))


def edit(name, change):
    def f(src, files):
        files[name] = change(files[name])
        write_dated_tree(src, files)
    return f


def add_and_remove(src, files):
    files["fresh.py"] = "def fresh():\n    return 1\n"
    del files["mod0.py"]
    os.remove(src / "mod0.py")
    write_dated_tree(src, files)


# Each kind of rebuild, the edit that takes it, and what its report and
# phase trace show of the way it ended.
REBUILDS = [
    ("shortcut", lambda src, files: None, lambda out: out.startswith("unchanged")),
    ("stamp-only", retime, lambda out: "parsed 1 files" in out and "declined" not in out),
    ("respan", edit("billing.py", lambda t: "\n" + t), lambda out: "respan surgery: nodes done" in out),
    ("defs-stable", edit("billing.py", lambda t: t.replace("return total\n\n", "return refund(total)\n\n", 1)),
     lambda out: "defs-stable surgery: nodes done" in out),
    ("defs-changed", edit("shop.py", lambda t: t + "\n\ndef close_cart(user):\n    return user\n"),
     lambda out: "defs-changed surgery: nodes done" in out),
    ("full", add_and_remove, lambda out: "stamp-only declined" in out and "surgery" not in out),
]


def test_warm_status_tells_a_generation_that_is_not_warm_after_each_kind_of_rebuild(tmp_path):
    src, index = tmp_path / "src", str(tmp_path / "index")
    files = rebuild_tree()
    write_dated_tree(src, files)
    assert traced_build(src, index)
    assert warm_statuses(index) == [f"not warmed: run tembic-warm {index}"]
    assert run_warm([index]).returncode == 0
    assert warm_statuses(index) == []
    lacking = [f"postings.bin: missing; run tembic-warm {index}", f"ann.calib: missing; run tembic-warm {index}"]
    for kind, change, ended_as in REBUILDS:
        change(src, files)
        assert ended_as(traced_build(src, index)), kind
        assert warm_statuses(index) == ([] if kind == "shortcut" else lacking), kind
        r = run_warm([index])
        assert r.returncode == 0, r.stderr
        assert warm_statuses(index) == [], kind


def test_a_generation_never_warmed_says_so_after_a_rebuild(tmp_path):
    src, index = tmp_path / "src", str(tmp_path / "index")
    files = rebuild_tree()
    write_dated_tree(src, files)
    index_build(str(src), index)
    files["shop.py"] += "\n\ndef close_cart(user):\n    return user\n"
    write_dated_tree(src, files)
    index_build(str(src), index)
    assert warm_statuses(index) == [f"not warmed: run tembic-warm {index}"]
