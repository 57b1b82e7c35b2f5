"""The warm-up as one step, measured on copies of one index in its "before"
state (built, warmed, tuned with BM25 on, one file edited, rebuilt: the
vector index is carried, the postings are not): a warm stopped at any point
(killed at each step of its commit or at random moments, a write refused at
each file size, a name taken by a folder or a link) leaves the generation
answering exactly as before or exactly as after, and the next warm equals an
intact one; warms racing rebuilds never land in a generation that stopped
being live; source files cut and rewritten while a warm reads them give its
count, never a signal; every damaged warm file answers as the intact
index or switches its feature off with a status naming it, never raising;
and a warm after a damaged warm record keeps the tuning's BM25 switch."""

import json
import os
import pathlib
import random
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

import tembic_py
from tembic_py import index_build, index_tune

from conftest import write_dated_tree

try:
    import tembic_warm
except ImportError:  # a build directory on PYTHONPATH: the package is in the checkout
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))
    import tembic_warm

WARM_FILES = ("postings.bin", "ann.bin", "ann.files", "ann.model.json", "ann.calib", "ann.stamp")

QUERIES = ["invoice total", "settle", "quokka", "open cart", "basket add item", "user", "ledger entry",
           "parse number", "render page", "rounds", "shipping cost", "tax rate", "refund order", "cart item",
           "customer email", "discount code", "stock level", "warehouse", "currency", "payment"]


def tree():
    files = {
        "billing.py": "def settle_invoice(total):\n    # rounds the way a quokka would\n    return total\n",
        "shop.py": "import os\n\n\ndef open_cart(user):\n    return user\n\n\nclass Basket:\n"
                   "    def add(self, item):\n        return item\n",
    }
    words = ["ledger", "entry", "parse", "number", "render", "page", "shipping", "cost", "tax", "rate", "refund",
             "order", "customer", "email", "discount", "code", "stock", "level", "warehouse", "currency", "payment"]
    rng = random.Random(7)
    for m in range(12):
        body = []
        for f in range(8):
            a, b, c = rng.sample(words, 3)
            body.append(f"def {a}_{b}_{m}_{f}(x):\n    # {c} {a} handling\n    return x + {f}\n\n")
        files[f"mod{m}.py"] = "".join(body)
    return files


def env_with_paths():
    paths = [os.path.dirname(os.path.dirname(tembic_warm.__file__)), os.path.dirname(tembic_py.__file__)]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(paths), TEMBIC_PROGRESS="0")


def run_py(code, *args, timeout=300):
    return subprocess.run([sys.executable, "-c", code, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=env_with_paths(), text=True, timeout=timeout)


ANSWERS = """
import asyncio, json, sys, tembic_py
out = []
told = []
for q in json.loads(sys.argv[2]):
    r = tembic_py.index_search_ranked(sys.argv[1], q, 10)
    out.append([[h["id"], h["score"], [[c["channel"], c["rank"]] for c in h["channels"]]] for h in r["fused"]])
    told.append(r["warmStatus"])
async def awaited():
    return (await tembic_py.search_ranked(sys.argv[1], "x", 1))["warmStatus"]
told.append(asyncio.run(awaited()))
told.append(tembic_py.Index.open(sys.argv[1]).warm_status)
print(json.dumps({"answers": out, "status": tembic_py._warm_status(sys.argv[1]), "told": told}))
"""


def answers(index_dir):
    """Ids, scores and channel ranks of the queries, in a fresh process (no
    open-index cache), and the warm status lines, which the ranked search,
    its awaitable and a session report alike."""
    r = run_py(ANSWERS, index_dir, json.dumps(QUERIES))
    assert r.returncode == 0, r.stderr
    seen = json.loads(r.stdout)
    assert all(lines == seen["status"] for lines in seen.pop("told")), r.stdout
    return seen


def warm(index_dir, *flags, before=""):
    code = before + "\nimport sys, tembic_warm\nsys.exit(tembic_warm.main(sys.argv[1:]))"
    return run_py(code, index_dir, *flags)


def generation(index_dir):
    return os.path.join(index_dir, open(os.path.join(index_dir, "CURRENT")).read().strip())


def warm_bytes(index_dir):
    gen = generation(index_dir)
    return {n: open(os.path.join(gen, n), "rb").read() for n in WARM_FILES if os.path.isfile(os.path.join(gen, n))}


def leftovers(index_dir):
    return sorted(n for n in os.listdir(generation(index_dir)) if ".tmp" in n)


@pytest.fixture(scope="module")
def before(tmp_path_factory):
    root = tmp_path_factory.mktemp("one_step")
    files = tree()
    write_dated_tree(root / "src", files)
    index = str(root / "index")
    index_build(str(root / "src"), index)
    assert warm(index).returncode == 0
    tuned = index_tune(index, [("quokka", "settle_invoice")], apply=True)
    assert tuned["wroteBm25"] is True
    files["mod3.py"] += "def late_addition(x):\n    return x\n"
    write_dated_tree(root / "src", files)
    index_build(str(root / "src"), index)
    return root, index


@pytest.fixture(scope="module")
def states(before, tmp_path_factory):
    """The answers before a warm and after an intact one, with the intact
    warm's files."""
    root, index = before
    after = str(tmp_path_factory.mktemp("after") / "index")
    shutil.copytree(index, after, symlinks=True)
    r = warm(after)
    assert r.returncode == 0, r.stderr
    old, new = answers(index), answers(after)
    assert old["answers"] != new["answers"]
    return old["answers"], new["answers"], warm_bytes(after)


def copy_of(before, tmp_path):
    dst = str(tmp_path / "index")
    shutil.copytree(before[1], dst, symlinks=True)
    return dst


def check_one_state_then_rewarm(index, states):
    old, new, intact = states
    seen = answers(index)["answers"]
    state = "before" if seen == old else "after" if seen == new else None
    assert state is not None, "answers match neither the state before the warm nor the one after"
    r = warm(index)
    assert r.returncode == 0, r.stderr
    assert answers(index)["answers"] == new
    assert warm_bytes(index) == intact
    assert leftovers(index) == []
    return state


# 1: the record naming the temporary names is in place; 2..6: the renames of
# the five files made again (the tuned tier record is kept); 7: the record
# rewritten without temporary names.
@pytest.mark.parametrize("step", range(1, 8))
def test_kill_at_each_step_of_the_commit(before, states, tmp_path, step):
    index = copy_of(before, tmp_path)
    r = warm(index, before=f"import tembic_py; tembic_py._warm_kill_at_step({step})")
    assert r.returncode == -signal.SIGKILL, (r.returncode, r.stderr)
    # Published by the record's rename: every later kill reads as after.
    assert check_one_state_then_rewarm(index, states) == "after"


@pytest.mark.parametrize("seed", range(6))
def test_kill_at_random_moments(before, states, tmp_path, seed):
    index = copy_of(before, tmp_path)
    env = env_with_paths()
    p = subprocess.Popen([sys.executable, "-m", "tembic_warm", index], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    time.sleep(random.Random(seed).uniform(0.05, 1.5))
    p.send_signal(signal.SIGKILL)
    p.communicate(timeout=300)
    check_one_state_then_rewarm(index, states)


SIZE_LIMIT = """
import resource, signal
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, ({0}, {0}))
"""


def test_write_refused_at_each_file(before, states, tmp_path):
    """A file-size limit just below each file's size refuses the write that
    would pass it (EFBIG, as a full disk refuses one): the command fails and
    the generation answers as before."""
    _, _, intact = states
    sizes = sorted({len(b) for b in intact.values()} | {300})
    for i, size in enumerate(sizes):
        index = copy_of(before, tmp_path / str(i))
        r = warm(index, before=SIZE_LIMIT.format(size - 1))
        assert r.returncode == 1, (size, r.returncode, r.stdout, r.stderr)
        assert r.stderr.startswith("tembic-warm: ") and r.stdout == ""
        assert check_one_state_then_rewarm(index, states) == "before"


@pytest.mark.parametrize("name", WARM_FILES + ("warm.set",))
@pytest.mark.parametrize("planted", ["folder", "link"])
def test_name_taken_by_a_folder_or_link(before, states, tmp_path, name, planted):
    index = copy_of(before, tmp_path)
    path = os.path.join(generation(index), name)
    if os.path.lexists(path):
        os.remove(path)
    if planted == "folder":
        os.mkdir(path)
    else:
        os.symlink(str(tmp_path / "elsewhere"), path)
    old, _, _ = states
    r = warm(index)
    assert r.returncode == 1 and "a folder or link holds its name" in r.stderr, r.stderr
    assert not os.path.exists(tmp_path / "elsewhere")
    if name in ("ann.bin", "ann.files", "ann.model.json", "ann.stamp", "warm.set"):
        return  # a carried file taken away changes the state before the warm itself
    assert answers(index)["answers"] == old
    assert leftovers(index) == []


def test_warms_racing_rebuilds(before, tmp_path):
    """Rebuilds that move CURRENT against warms of the same index: no warm
    file lands in a generation after CURRENT left it, and every "warmed G"
    names a generation that was live and warm when the warm ended."""
    root, _ = before
    src = tmp_path / "src"
    files = tree()
    write_dated_tree(src, files)
    index = str(tmp_path / "index")
    index_build(str(src), index)
    left = {}  # generation -> time.time_ns() once CURRENT no longer named it
    stop = threading.Event()
    errors = []

    def rebuilds():
        try:
            for n in range(25):
                if stop.is_set():
                    return
                was = generation(index)
                files[f"mod{n % 12}.py"] += f"def extra_{n}(x):\n    return x\n"
                write_dated_tree(src, files)
                index_build(str(src), index)
                if generation(index) != was:
                    left[was] = time.time_ns()
        except Exception as e:  # reported by the main thread
            errors.append(e)

    builder = threading.Thread(target=rebuilds)
    builder.start()
    reports = []
    deadline = time.monotonic() + 600  # the watchdog: fail loudly rather than hang
    while builder.is_alive() and len(reports) < 40:
        assert time.monotonic() < deadline, "the race did not end"
        r = warm(index)
        reports.append((r.returncode, r.stdout, r.stderr, time.time_ns()))
    stop.set()
    builder.join(timeout=600)
    assert not builder.is_alive() and not errors, errors
    warmed = 0
    for rc, out, err, ended in reports:
        assert rc in (0, 1), err
        if rc == 0 and out.startswith("warmed "):
            warmed += 1
            gen = out.split()[1]
            # Live at least until the warm had published its files.
            if os.path.isdir(gen):
                assert left.get(gen, ended) >= os.stat(os.path.join(gen, "warm.set")).st_mtime_ns
    # A file renamed into (or made in) a generation changes its directory.
    for gen, when in left.items():
        if os.path.isdir(gen):
            assert os.stat(gen).st_mtime_ns <= when, gen
    assert warmed > 0


def test_tree_files_cut_and_rewritten_while_a_warm_reads_them(tmp_path):
    files = tree()
    for m in range(12):
        files[f"mod{m}.py"] *= 40
    src = tmp_path / "src"
    write_dated_tree(src, files)
    index = str(tmp_path / "index")
    index_build(str(src), index)
    stop = threading.Event()
    rewrites = [0]
    names = [src / f"mod{m}.py" for m in range(8)]
    dated = {p: os.stat(p).st_mtime_ns for p in names}

    def churn(seed):
        # Each file is cut, then written whole again with its indexed time:
        # between two cuts it looks as the build saw it, so a warm reads it.
        rng = random.Random(seed)
        while not stop.is_set():
            path = rng.choice(names)
            text = files[path.name]
            with open(path, "w") as f:  # truncates, then writes
                f.write(text[: rng.randrange(len(text))])
            with open(path, "w") as f:
                f.write(text)
            os.utime(path, ns=(dated[path], dated[path]))
            rewrites[0] += 1

    threads = [threading.Thread(target=churn, args=(seed,)) for seed in range(2)]
    for t in threads:
        t.start()
    try:
        results = [warm(index, "--force") for _ in range(10)]
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert rewrites[0] > 0
    for r in results:
        assert r.returncode == 0, (r.returncode, r.stderr)
        assert r.stdout.startswith("warmed ")
    assert any("files changed since the build" in r.stdout for r in results)


def damage_cases():
    def cut(data):
        return data[: len(data) // 2]

    def grown(data):
        return data + b"\0" * 64

    def flip(where):
        def f(data):
            b = bytearray(data)
            b[min(where(len(b)), len(b) - 1)] ^= 0x10
            return bytes(b)
        return f

    kinds = {"cut": cut, "grown": grown, "flip at 0": flip(lambda n: 0), "flip at 24": flip(lambda n: 24),
             "flip at 44": flip(lambda n: 44), "flip in the middle": flip(lambda n: n // 2),
             "flip at the end": flip(lambda n: n - 1)}
    return [(name, kind, change) for name in WARM_FILES for kind, change in kinds.items()] + \
        [(name, kind, None) for name in WARM_FILES for kind in ("link", "fifo", "sparse")]


@pytest.fixture(scope="module")
def warmed(tmp_path_factory):
    root = tmp_path_factory.mktemp("damage")
    write_dated_tree(root / "src", tree())
    index = str(root / "index")
    index_build(str(root / "src"), index)
    assert warm(index).returncode == 0
    intact = answers(index)
    assert intact["status"] == []
    return index, intact["answers"]


@pytest.mark.parametrize("name, kind, change", damage_cases(), ids=lambda v: v if isinstance(v, str) else "")
def test_damaged_warm_file(warmed, tmp_path, name, kind, change):
    source, intact = warmed
    index = str(tmp_path / "index")
    shutil.copytree(source, index, symlinks=True)
    path = os.path.join(generation(index), name)
    if change is not None:
        data = open(path, "rb").read()
        with open(path, "wb") as f:
            f.write(change(data))
    else:
        size = os.path.getsize(path)
        os.remove(path)
        if kind == "link":
            os.symlink(str(tmp_path / "elsewhere"), path)
        elif kind == "fifo":
            os.mkfifo(path)
        else:
            with open(path, "wb") as f:
                f.truncate(size + (8 << 30))
    seen = answers(index)  # a search that raised would fail the subprocess
    named = [line for line in seen["status"] if line.startswith(name + ": ")]
    assert seen["answers"] == intact or named, seen["status"]
    # The warm record lists every file by size and digest: any change is told.
    assert named, seen["status"]


@pytest.fixture(scope="module")
def tuned(tmp_path_factory):
    """A warmed index tuned with BM25 on, and its answers."""
    root = tmp_path_factory.mktemp("tuned")
    write_dated_tree(root / "src", tree())
    index = str(root / "index")
    index_build(str(root / "src"), index)
    assert warm(index).returncode == 0
    untuned = answers(index)["answers"]
    assert index_tune(index, [("quokka", "settle_invoice")], apply=True)["wroteBm25"] is True
    seen = answers(index)
    assert seen["status"] == [] and seen["answers"] != untuned
    return index, seen["answers"], untuned


def record_damages():
    def crlf(data):
        return data.replace(b"\n", b"\r\n")

    def cut(at):
        return lambda data: data[: at(len(data))]

    def flip(at, bit=0x01):
        def f(data):
            b = bytearray(data)
            b[at(len(b))] ^= bit
            return bytes(b)
        return f

    return {
        "crlf": crlf,
        "empty": cut(lambda n: 0),
        "cut after the head line": cut(lambda n: len("tembic warm set 1\n")),
        "cut in the middle": cut(lambda n: n // 2),
        "cut before the check line": cut(lambda n: n - len("check 0123456789abcdef\n")),
        "last line feed cut": cut(lambda n: n - 1),
        "flip in the head": flip(lambda n: 3),
        "flip in the stamp": flip(lambda n: 24),
        "flip in a file line": flip(lambda n: 45),
        "flip in the middle": flip(lambda n: n // 2),
        "flip in the check": flip(lambda n: n - 5),
        "high bit in the middle": flip(lambda n: n // 2, 0x80),
    }


@pytest.mark.parametrize("damage", list(record_damages()))
def test_a_rewarm_keeps_what_tuning_decided_whatever_the_warm_record_says(tuned, tmp_path, damage):
    source, tuned_answers, _ = tuned
    index = str(tmp_path / "index")
    shutil.copytree(source, index, symlinks=True)
    path = os.path.join(generation(index), "warm.set")
    data = open(path, "rb").read()
    with open(path, "wb") as f:
        f.write(record_damages()[damage](data))
    assert answers(index)["status"] == ["warm.set: not a warm record; the warm files are not used"]
    r = warm(index)
    assert r.returncode == 0 and r.stdout.startswith("warmed "), r.stderr
    assert "not kept" not in r.stdout
    seen = answers(index)
    assert seen["status"] == [] and seen["answers"] == tuned_answers
    record = json.loads(open(os.path.join(generation(index), "ann.model.json")).read())
    assert record["bm25"] is True


@pytest.mark.parametrize("tier_record", ["cut", "not utf-8", "folder"])
def test_a_rewarm_names_the_decision_it_could_not_keep(tuned, tmp_path, tier_record):
    source, _, untuned = tuned
    index = str(tmp_path / "index")
    shutil.copytree(source, index, symlinks=True)
    gen = generation(index)
    with open(os.path.join(gen, "warm.set"), "ab") as f:
        f.write(b"\r\n")
    path = os.path.join(gen, "ann.model.json")
    data = open(path, "rb").read()
    os.remove(path)
    if tier_record == "folder":
        os.mkdir(path)
    else:
        with open(path, "wb") as f:
            f.write(data[: len(data) // 2] if tier_record == "cut" else data.replace(b"lexical", b"lexic\xff"))
    r = warm(index)
    note = ("  ann.model.json did not read as a tier record: its BM25 switch was not kept "
            "(run index_tune(..., apply=True) again to set it)")
    if tier_record == "folder":
        assert r.returncode == 1 and "a folder or link holds its name" in r.stderr, r.stderr
        return
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == note
    assert answers(index)["answers"] == untuned
