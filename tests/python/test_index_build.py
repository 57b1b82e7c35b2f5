"""Building an index of a small multi-language tree and reading its nodes."""

import glob
import inspect
import json
import os
import shutil
import subprocess
import sys
import threading
import time

import pytest

import tembic_py
from tembic_py import BuildReport, Index, NodeInfo, index_build, index_build_report, index_node

from conftest import SANITIZED, check_raises, read_terminal, write_dated_tree

# Each file's definitions: name -> kind.
FIXTURE = {
    "app.py": (
        "def greet(name):\n    return 'hi ' + name\n\n\nclass Box:\n    def open(self):\n        return 1\n",
        {"greet": "Function", "Box": "Class", "open": "Method"},
    ),
    "main.go": (
        "package main\n\nfunc main() {}\n\nfunc helper(x int) int { return x }\n",
        {"main": "Function", "helper": "Function"},
    ),
    "src/lib.rs": (
        "pub struct Point {\n    x: i32,\n}\n\npub fn origin() -> Point {\n    Point { x: 0 }\n}\n",
        {"Point": "Struct", "origin": "Function"},
    ),
    "web/util.ts": (
        "export function add(a: number, b: number): number {\n  return a + b;\n}\n",
        {"add": "Function"},
    ),
}


def write_tree(root, files, age=3600):
    """The texts of `files` (relative path -> (text, expected names)) written
    by write_dated_tree."""
    write_dated_tree(root, {rel: text for rel, (text, _) in files.items()}, age)


@pytest.fixture
def tree(tmp_path):
    src = tmp_path / "src"
    write_tree(src, FIXTURE)
    return src


def test_first_build_then_unchanged(tree, tmp_path):
    out = str(tmp_path / "index")
    report = index_build_report(str(tree), out)
    assert type(report) is BuildReport
    assert (report.indexed, report.skipped, report.reused) == (4, 0, False)
    assert report.nodes >= 4 + sum(len(defs) for _, defs in FIXTURE.values())
    again = index_build_report(str(tree), out=out)
    assert (again.indexed, again.skipped, again.reused) == (0, 4, True)
    assert again.nodes == report.nodes
    assert (again.resolved, again.ambiguous, again.external, again.masked) == (0, 0, 0, 0)
    assert index_build(str(tree), out) == f"unchanged \u2014 reused existing index ({report.nodes} nodes)"


def test_default_output_directory(tree):
    line = index_build(str(tree))
    assert line.startswith("parsed 4 files (0 replayed from cache) \u2192 ")
    assert (tree / ".tembic" / "index" / "CURRENT").is_file()
    assert index_build(str(tree) + "/", None).startswith("unchanged \u2014 reused existing index (")


def test_every_node_matches_the_fixture(tree, tmp_path):
    out = str(tmp_path / "index")
    report = index_build_report(str(tree), out)
    root = os.path.realpath(tree)
    files, defs = set(), {}
    for node_id in range(report.nodes):
        info = index_node(out, node_id)
        assert type(info) is NodeInfo
        assert info.id == node_id
        assert isinstance(info.exported, bool)
        start, end = info.span
        assert 0 <= start <= end
        if info.kind == "File":
            files.add(info.path)
            continue
        text = FIXTURE[os.path.relpath(info.path, root)][0]
        assert end <= len(text.encode())
        assert info.name in text.encode()[start:end].decode()
        defs[(os.path.relpath(info.path, root), info.name)] = info.kind
    assert files == {os.path.join(root, rel) for rel in FIXTURE}
    for rel, (_, expected) in FIXTURE.items():
        for name, kind in expected.items():
            assert defs.get((rel, name)) == kind, (rel, name, defs)
    check_raises(lambda: index_node(out, report.nodes), RuntimeError, f"no node with id {report.nodes}")


def node_names(out, count):
    return {index_node(out, i).name for i in range(count)}


@pytest.mark.parametrize("edit", [
    ("def greet(name):", "def salute(name):"),  # the node changes, the count stays
    ("class Box:", "def extra():\n    pass\n\n\nclass Box:"),  # a node is added
])
def test_nodes_are_read_from_the_generation_current_names(tree, tmp_path, edit):
    out = str(tmp_path / "index")
    first = index_build_report(str(tree), out)
    names = node_names(out, first.nodes)
    assert "greet" in names and "salute" not in names and "extra" not in names
    with open(os.path.join(out, "CURRENT")) as f:
        live = f.read()
    app = tree / "app.py"
    app.write_text(app.read_text().replace(*edit))
    second = index_build_report(str(tree), out)
    with open(os.path.join(out, "CURRENT")) as f:
        assert f.read() != live
    after = node_names(out, second.nodes)
    assert after - names == {edit[1].split("(")[0].split()[-1]}
    check_raises(lambda: index_node(out, second.nodes), RuntimeError, f"no node with id {second.nodes}")
    # A generation directory given directly is read as it is.
    old = index_node(os.path.join(out, live.strip()), 0)
    assert old.id == 0


def test_node_argument_errors(tree, tmp_path):
    out = str(tmp_path / "index")
    index_build(str(tree), out)
    with pytest.raises(OverflowError) as info:
        index_node(out, -1)
    assert info.value.__notes__ == ["while processing 'id'"]
    with pytest.raises(RuntimeError):
        index_node(str(tmp_path / "nowhere"), 0)
    check_raises(lambda: index_build(bytes(tree)), TypeError,
                 "'bytes' object is not an instance of 'str' or 'os.PathLike[str]'", "while processing 'src'")


def test_records_cannot_be_made_or_changed(tree, tmp_path):
    out = str(tmp_path / "index")
    report = index_build_report(str(tree), out)
    check_raises(BuildReport, TypeError, "cannot create 'builtins.BuildReport' instances")
    check_raises(NodeInfo, TypeError, "cannot create 'builtins.NodeInfo' instances")
    with pytest.raises(AttributeError):
        report.nodes = 1
    with pytest.raises(AttributeError):
        index_node(out, 0).name = "x"
    assert not hasattr(report, "__dict__")
    assert BuildReport.__module__ == "builtins"
    assert NodeInfo.span.__doc__ == "Definition byte range in `path`; `(0, 0)` when unknown."
    with pytest.raises(TypeError):
        type("Sub", (BuildReport,), {})


def test_registration_order_and_signatures():
    order = ["register_dynamic_language", "NodeInfo", "BuildReport", "index_build", "index_build_report",
             "index_search", "index_graph", "index_node"]
    assert [n for n in tembic_py.__all__ if n in order] == order
    assert str(inspect.signature(index_build)) == "(src, out=None)"
    assert str(inspect.signature(index_build_report)) == "(src, out=None)"
    assert str(inspect.signature(index_node)) == "(index_dir, id)"


def test_same_content_id_with_one_and_many_threads(tmp_path, monkeypatch):
    src = tmp_path / "many"
    # Every module calls into the one before it, so the link has work to do.
    files = {
        f"pkg{i % 4}/m{i}.py": (
            f"from pkg{(i - 1) % 4}.m{(i - 1) % 80} import f{(i - 1) % 80}\n\n"
            f"def f{i}(a):\n    return f{(i - 1) % 80}(a)\n\nclass C{i}:\n    pass\n",
            {},
        )
        for i in range(80)
    }
    write_tree(src, files)
    ids = []
    for threads in ("1", "6"):
        monkeypatch.setenv("TEMBIC_INDEX_THREADS", threads)
        out = tmp_path / f"index-{threads}"
        assert index_build_report(str(src), str(out)).indexed == 80
        ids.append((out / "CURRENT").read_text())
    assert ids[0] == ids[1]


def test_references_resolve_across_files(tmp_path):
    src = tmp_path / "linked"
    files = {
        "pkg/util.py": ("def helper(x):\n    return x\n\n\nclass Store:\n    def put(self, v):\n        return v\n", {}),
        "pkg/app.py": (
            "from pkg.util import helper, Store\n\n\ndef run():\n    s = Store()\n    return helper(s.put(1))\n",
            {},
        ),
        "cmd/main.go": (
            "package main\n\nfunc add(a int, b int) int { return a + b }\n\n"
            "func main() {\n\tadd(1, 2)\n\tadd(3, 4)\n}\n",
            {},
        ),
    }
    write_tree(src, files)
    report = index_build_report(str(src), str(tmp_path / "index"))
    assert report.indexed == 3
    assert report.resolved >= 4
    line = index_build(str(src), str(tmp_path / "index2"))
    assert f"refs: {report.resolved} resolved, " in line


# Overload stubs and their implementation whose headers all begin with the
# same line.
OVERLOADED_PY = (
    "@overload\ndef to_pairs(\n    value: None,\n) -> None: ...\n"
    "@overload\ndef to_pairs(\n    value: dict,  # a mapping\n) -> list[\n    tuple[str, int]\n]: ...\n"
    "def to_pairs(\n    value,\n):\n    return helper(value)\n\n\n"
    "def helper(v):\n    return v\n\n\n"
    "class Codec:\n    @overload\n    def decode(\n        self, data: bytes\n    ) -> str: ...\n"
    "    def decode(\n        self, data\n    ):\n        return helper(data)\n"
)


# Annotated overloads and nested types: every overload is a node of its own
# with its declaration as signature, and a nested type is a node with its own
# methods.
NESTED_AND_OVERLOADED = [
    (
        "Box.java",
        "public class Box {\n"
        "  @Override\n  public int value() { return 0; }\n"
        "  @Test\n  public int value(int a) { return a; }\n"
        "  @Test\n  public int value(String s) { return 1; }\n"
        "  public static class Lid {\n    @Override\n    public int value() { return 2; }\n  }\n"
        "}\n",
        [
            ("Box", "Class", "public class Box {"),
            ("Lid", "Class", "public static class Lid {"),
            ("value", "Method", "public int value() { return 0; }"),
            ("value", "Method", "public int value() { return 2; }"),
            ("value", "Method", "public int value(String s) { return 1; }"),
            ("value", "Method", "public int value(int a) { return a; }"),
        ],
    ),
    (
        "shop.py",
        "class Cart:\n    def add(self): pass\n    class Line:\n        def total(self): pass\n",
        [
            ("Cart", "Class", "class Cart:"),
            ("Line", "Class", "class Line:"),
            ("add", "Method", "def add(self): pass"),
            ("total", "Method", "def total(self): pass"),
        ],
    ),
    (
        "pairs.py",
        OVERLOADED_PY,
        [
            ("Codec", "Class", "class Codec:"),
            ("decode", "Method", "def decode(self, data):"),
            ("decode", "Method", "def decode(self, data: bytes) -> str: ..."),
            ("helper", "Function", "def helper(v):"),
            ("to_pairs", "Function", "def to_pairs(value):"),
            ("to_pairs", "Function", "def to_pairs(value: None) -> None: ..."),
            ("to_pairs", "Function", "def to_pairs(value: dict) -> list[tuple[str, int]]: ..."),
        ],
    ),
]


@pytest.mark.parametrize("name,text,expected", NESTED_AND_OVERLOADED, ids=[c[0] for c in NESTED_AND_OVERLOADED])
def test_overloads_and_nested_types_are_nodes_of_their_own(tmp_path, name, text, expected):
    src = tmp_path / "src"
    write_tree(src, {name: (text, {})})
    out = str(tmp_path / "index")
    report = index_build_report(str(src), out)
    nodes = [index_node(out, i) for i in range(report.nodes)]
    found = sorted((n.name, n.kind, n.signature) for n in nodes if n.kind != "File")
    assert found == expected


def test_calls_belong_to_the_definition_whose_span_holds_them(tmp_path):
    src = tmp_path / "src"
    write_tree(src, {"pairs.py": (OVERLOADED_PY, {})})
    out = str(tmp_path / "index")
    index_build(str(src), out)
    session = Index.open(out)
    callers = session.related("callers", "helper")
    assert callers["outcome"] == "hits"
    calls = [i + len("return ") for i in range(len(OVERLOADED_PY)) if OVERLOADED_PY.startswith("return helper(", i)]
    spans = sorted(tuple(session.node(row["id"])["span"]) for row in callers["records"])
    assert len(spans) == len(calls) == 2
    for (start, end), call in zip(spans, calls):
        assert start <= call < end
        assert not OVERLOADED_PY[start:end].rstrip().endswith("...")


# A builtin name that a Python file neither defines, imports nor assigns is
# the builtin, whatever another module binds to that name; an import of the
# module's binding and a definition in the file itself still link.
BUILTIN_FILES = {
    "pkg/compat.py": ("str = str\nlen = len\n", {}),
    "pkg/plain.py": ("def show(x):\n    return str(x) + len(x)\n", {}),
    "pkg/explicit.py": ("from pkg.compat import str\n\n\ndef show(x):\n    return str(x) + len(x)\n", {}),
    "pkg/local.py": ("def len(x):\n    return 0\n\n\ndef show(x):\n    return len(x)\n", {}),
}


@pytest.mark.parametrize("name,path,callers", [
    ("str", "pkg/compat.py", ["pkg/explicit.py"]),
    ("len", "pkg/compat.py", []),
    ("len", "pkg/local.py", ["pkg/local.py"]),
])
def test_unbound_builtin_names_stay_builtins(tmp_path, name, path, callers):
    src = tmp_path / "src"
    write_tree(src, BUILTIN_FILES)
    out = str(tmp_path / "index")
    report = index_build_report(str(src), out)
    assert (report.resolved, report.masked) == (3, 3)
    session = Index.open(out)
    answer = session.related("callers", name, path=path)
    rows = answer["records"] if answer["outcome"] == "hits" else []
    assert sorted(os.path.relpath(r["path"], src) for r in rows) == callers


def test_build_gives_the_interpreter_lock_back(tmp_path):
    src = tmp_path / "many"
    files = {f"m{i}.py": ("def f(a):\n    return a\n" * 200, {}) for i in range(200)}
    write_tree(src, files)
    ticks = []
    done = threading.Event()

    def count():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    t = threading.Thread(target=count)
    t.start()
    try:
        start = time.monotonic()
        index_build(str(src), str(tmp_path / "index"))
        end = time.monotonic()
    finally:
        done.set()
        t.join()
    # With the lock held for the whole build, no tick could fall inside it.
    assert any(start < tick < end for tick in ticks)


def _build_with_stderr_on_a_terminal(src, out, extra_env):
    import pty
    import subprocess
    import sys

    master, slave = pty.openpty()
    env = dict(os.environ, **extra_env)
    code = f"import tembic_py; print(tembic_py.index_build({str(src)!r}, {str(out)!r}))"
    proc = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=slave, env=env, timeout=120)
    os.close(slave)
    return proc, read_terminal(master)


def test_progress_only_on_a_terminal_and_never_in_the_result(tmp_path):
    src = tmp_path / "tree"
    write_tree(src, {f"m{i}.py": (f"def f{i}():\n    pass\n", {}) for i in range(30)})
    shown, shown_err = _build_with_stderr_on_a_terminal(src, tmp_path / "a", {})
    assert shown.returncode == 0
    assert "tembic: indexed 30/30 files" in shown_err
    assert shown.stdout.decode().startswith("parsed 30 files (0 replayed from cache)")
    quiet, quiet_err = _build_with_stderr_on_a_terminal(src, tmp_path / "b", {"TEMBIC_PROGRESS": "0"})
    assert quiet.returncode == 0 and "tembic:" not in quiet_err
    assert quiet.stdout == shown.stdout
    assert (tmp_path / "a" / "CURRENT").read_text() == (tmp_path / "b" / "CURRENT").read_text()


def live_manifest(index_dir):
    with open(os.path.join(index_dir, "CURRENT")) as f:
        return os.path.join(index_dir, f.read().strip(), "manifest.bin")


@pytest.mark.parametrize(
    "rel,data",
    [("legacy.c", "int caf\xe9(void) { return 0; }\n".encode("latin-1")), ("old.py", b"x = '\xff'\n")],
    ids=["latin-1-c", "invalid-utf8-py"],
)
def test_skipped_racy_file_settles_after_its_window(tmp_path, rel, data):
    src = tmp_path / "src"
    write_tree(src, FIXTURE)
    skipped = src / rel
    skipped.write_bytes(data)
    written = time.time() - 3600
    os.utime(skipped, (written, written))
    out = str(tmp_path / "index")
    first = index_build_report(str(src), out)
    assert (first.indexed, first.reused) == (4, False)
    # As if the first build had run within two seconds of the file's write:
    # the file is racy, and having no product, cannot be re-hashed.
    manifest = live_manifest(out)
    os.utime(manifest, (written + 1, written + 1))
    racy = index_build_report(str(src), out)
    assert racy.reused is False
    # That build looked at the file well after its window: the tree is
    # unchanged from now on. The file without a product is in neither count,
    # as in the first build.
    for _ in range(2):
        settled = index_build_report(str(src), out)
        assert (settled.reused, settled.indexed, settled.skipped) == (True, 0, 4)
    assert live_manifest(out) == manifest


@pytest.mark.parametrize(
    "rel,node_error",
    [
        ("CURRENT", None),  # no CURRENT: the index directory itself, which holds no generation
        ("graph.stamp", ""),
        ("manifest.bin", ""),
        ("nodes/toc.bin", "corrupt segment: bucketed node store: unreadable TOC"),
        ("edges/toc.bin", "bucketed edge store: unreadable TOC"),
    ],
)
def test_huge_sparse_index_file_is_refused_by_its_size(tree, tmp_path, rel, node_error):
    def node():
        n = index_node(out, 1)
        return (n.name, n.kind, n.path, n.signature, n.exported, n.span)

    out = str(tmp_path / "index")
    index_build_report(str(tree), out)
    before = node()
    live = open(os.path.join(out, "CURRENT")).read()
    path = os.path.join(out, rel) if rel == "CURRENT" else os.path.join(out, live.strip(), rel)
    with open(path, "wb") as f:
        f.truncate(16 << 30)  # 16 GiB that take a few KiB on disk
    if node_error == "":
        assert node() == before
    else:
        with pytest.raises(RuntimeError) as caught:
            index_node(out, 1)
        if node_error is not None:
            assert str(caught.value) == node_error
    report = index_build_report(str(tree), out)
    # Without a CURRENT there is no previous generation to take products from.
    assert report.indexed == (4 if rel == "CURRENT" else 0)
    assert open(os.path.join(out, "CURRENT")).read() == live
    assert node() == before
    assert index_build_report(str(tree), out).reused


@pytest.mark.parametrize("layout", ["bucketed", "flat"])
def test_damaged_string_heap_is_an_error_naming_it(tree, tmp_path, monkeypatch, layout):
    if layout == "flat":
        monkeypatch.setenv("TEMBIC_FORMAT", "flat")
    out = str(tmp_path / "index")
    index_build_report(str(tree), out)
    gen = os.path.join(out, open(os.path.join(out, "CURRENT")).read().strip())
    name = index_node(out, 1).name.encode()
    heaps = [os.path.join(gen, "strings.heap")] if layout == "flat" else sorted(glob.glob(os.path.join(gen, "nodes", "*.heap")))
    heap = next(h for h in heaps if name in open(h, "rb").read())
    data = open(heap, "rb").read()
    with open(heap, "wb") as f:
        f.write(data.replace(name, b"\xff" + name[1:]))  # same length, no longer UTF-8
    with pytest.raises(RuntimeError) as caught:
        index_node(out, 1)
    if layout == "flat":  # no table of contents, so no digest: the reader names the damage
        assert str(caught.value) == f"node 1 of {gen}: its name is not valid UTF-8 (damaged string heap)"
    else:
        assert str(caught.value) == f"bucketed node store: {heap} does not match the digest its TOC gives (damaged generation)"
    # A rebuild of the unchanged tree repairs it: on its own where the load
    # fails, in verification mode where only the reader could tell.
    if layout == "flat":
        monkeypatch.setenv("TEMBIC_VERIFY_CACHE", "1")
    assert index_build_report(str(tree), out).reused is False
    assert index_node(out, 1).name.encode() == name


def c_text(size):
    """C source of exactly `size` bytes: small functions, then blank lines."""
    text, i = "", 0
    while len(text) + 60 < size:
        text += f"int f{i}(int x) {{ return g(x) + {i}; }}\n"
        i += 1
    return text + "\n" * (size - len(text))


NOTE = (
    "note: skipped {path}: {size} bytes, more than the 13107 bytes a file may have to be "
    "extracted within the stream budget of 1 MiB (TEMBIC_STREAM_BUDGET_MB)\n"
)


@pytest.mark.parametrize(
    "budget, size, indexed, skipped, noted",
    [
        ("1", 40000, 2, 0, True),  # over 1 MiB / 80: skipped before it is read, not replayed
        ("1", 13107, 3, 0, False),  # exactly at the limit: extracted
        (None, 40000, 3, 0, False),  # the default budget takes it
    ],
)
def test_file_over_the_budget_limit_is_skipped_with_a_note(
    tmp_path, monkeypatch, capfd, budget, size, indexed, skipped, noted
):
    src = tmp_path / "src"
    files = {"a.c": ("int a(void) { return 1; }\n", {}), "b.py": ("def b():\n    pass\n", {})}
    files["big.c"] = (c_text(size), {})
    write_tree(src, files)
    if budget is None:
        monkeypatch.delenv("TEMBIC_STREAM_BUDGET_MB", raising=False)
    else:
        monkeypatch.setenv("TEMBIC_STREAM_BUDGET_MB", budget)
    capfd.readouterr()
    report = index_build_report(str(src), str(tmp_path / "index"))
    err = capfd.readouterr().err
    assert (report.indexed, report.skipped) == (indexed, skipped)
    note = NOTE.format(path=os.path.realpath(src / "big.c"), size=size)
    assert (note in err) == noted, err
    paths = {index_node(str(tmp_path / "index"), i).path for i in range(report.nodes)}
    assert (os.path.realpath(src / "big.c") in paths) == (not noted)


def test_fresh_build_does_not_count_a_file_skipped_for_size_as_replayed(tmp_path, monkeypatch):
    src = tmp_path / "src"
    write_tree(src, {"a.c": ("int a(void) { return 1; }\n", {}), "big.c": (c_text(40000), {})})
    monkeypatch.setenv("TEMBIC_STREAM_BUDGET_MB", "1")
    line = index_build(str(src), str(tmp_path / "index"))
    assert line.startswith("parsed 1 files (0 replayed from cache) \u2192 "), line


def test_every_ending_counts_the_files_the_cold_build_counts(tmp_path, monkeypatch):
    # Three files with a product, and three a build leaves out: one over the
    # size limit, one that is not UTF-8 and one of no language.
    src = tmp_path / "src"
    write_tree(src, {"a.c": ("int a(void) { return 1; }\n", {}), "b.py": ("def b():\n    pass\n", {}),
                     "c.go": ("package c\n\nfunc C() {}\n", {}), "big.c": (c_text(40000), {}),
                     "notes.txt": ("plain words\n", {})})
    (src / "latin1.py").write_bytes(b"name = '\xe9t\xe9'\n")
    past = time.time() - 3600
    os.utime(src / "latin1.py", (past, past))
    monkeypatch.setenv("TEMBIC_STREAM_BUDGET_MB", "1")
    out = str(tmp_path / "index")
    cold = index_build_report(str(src), out)
    assert (cold.indexed, cold.skipped) == (3, 0)

    def touch(name, text=None):
        if text is not None:
            (src / name).write_text(text)
        when = time.time() - 1800
        os.utime(src / name, (when, when))

    steps = [
        ("unchanged", lambda: None, 0),
        ("touched, same bytes", lambda: touch("b.py"), 1),
        ("a body edited", lambda: touch("b.py", "def b():\n    return 2\n"), 1),
        ("a definition added", lambda: touch("c.go", "package c\n\nfunc C() {}\n\nfunc D() {}\n"), 1),
        ("a file left out touched", lambda: touch("notes.txt"), 0),
        ("unchanged again", lambda: None, 0),
    ]
    for name, change, parsed in steps:
        change()
        report = index_build_report(str(src), out)
        assert (report.indexed, report.indexed + report.skipped) == (parsed, cold.indexed), name


def _tree_listing(root):
    return sorted(os.path.relpath(os.path.join(d, n), root)
                  for d, dirs, files in os.walk(root) for n in dirs + files)


def _root_is_refusable():
    try:
        names = os.listdir("/")
    except OSError:
        return False
    return bool(names) and "CURRENT" not in names and "gen" not in names


@pytest.mark.parametrize("case", [
    "folder of other files", "source tree itself", "out is a file", "src is a file", "src is a file, out given",
    "linked .tembic", "linked .tembic/index", "out is a dangling link",
    pytest.param("filesystem root", marks=pytest.mark.skipif(not _root_is_refusable(),
                                                             reason="/ holds CURRENT or gen")),
])
def test_refused_places_write_nothing(tree, tmp_path, case):
    other = tmp_path / "other"
    other.mkdir()
    (other / "notes.txt").write_text("mine\n")
    src, out = str(tree), None
    if case == "folder of other files":
        out = str(other)
        message = f"index directory is neither empty nor an index (no CURRENT or gen): {out}"
    elif case == "source tree itself":
        out = src
        message = f"index directory is the source tree itself: {src}"
    elif case == "out is a file":
        out = str(other / "notes.txt")
        message = f"index directory is not a directory: {out}"
    elif case.startswith("src is a file"):
        src = str(tree / "app.py")
        out = str(other / "new") if case.endswith("out given") else None
        message = f"source root is not a directory: {src}"
    elif case == "linked .tembic":
        os.symlink(other, tree / ".tembic")
        message = f"refusing to write the index through a symbolic link: {src}/.tembic"
    elif case == "linked .tembic/index":
        (tree / ".tembic").mkdir()
        os.symlink(other, tree / ".tembic" / "index")
        message = f"refusing to write the index through a symbolic link: {src}/.tembic/index"
    elif case == "out is a dangling link":
        out = str(tmp_path / "dangling")
        os.symlink(tmp_path / "nowhere", out)
        message = f"index directory is a dangling symbolic link: {out}"
    else:
        # Only once a folder of other files is provably refused before any
        # write may the same rule be tried on the root itself.
        check_raises(lambda: index_build(src, str(other)), RuntimeError,
                     f"index directory is neither empty nor an index (no CURRENT or gen): {other}")
        assert _tree_listing(other) == ["notes.txt"]
        out = "/"
        message = "index directory is neither empty nor an index (no CURRENT or gen): /"
    before = {d: _tree_listing(d) for d in (tmp_path,)}
    root_before = sorted(os.listdir("/")) if out == "/" else None
    for build in (index_build, index_build_report):
        check_raises(lambda: build(src, out), RuntimeError, message)
    assert {d: _tree_listing(d) for d in (tmp_path,)} == before
    assert not (tmp_path / "nowhere").exists()
    if root_before is not None:
        assert sorted(os.listdir("/")) == root_before


@pytest.mark.parametrize("case", ["missing nested folder", "empty folder", "holds gen only", "holds an index",
                                  "holds a flat index"])
def test_accepted_places(tree, tmp_path, case):
    out = tmp_path / "index"
    if case == "missing nested folder":
        out = tmp_path / "a" / "b" / "index"
    elif case == "empty folder":
        out.mkdir()
    elif case == "holds gen only":
        (out / "gen").mkdir(parents=True)
    elif case == "holds a flat index":
        # The layout before generations: a generation's files at the top.
        index_build(str(tree), str(tmp_path / "built"))
        gen = tmp_path / "built" / open(tmp_path / "built" / "CURRENT").read().strip()
        shutil.copytree(gen, out)
    else:
        index_build(str(tree), str(out))
    report = index_build_report(str(tree), str(out))
    if case == "holds a flat index":
        assert report.reused  # the unchanged tree's flat index is current
        return
    assert report.reused == (case == "holds an index")
    assert (out / "CURRENT").is_file()


# A build interrupted with Ctrl-C stops within moments, wherever it is,
# removes its staging directory and leaves CURRENT as it was. The child
# interpreter delivers SIGINT every 20 ms until the build returns; its
# handler lets the first ones pass until the build is where the case wants
# it. The watchdog catches a build that never notices.
CTRL_C_CHILD = r"""
import glob, json, os, signal, sys, threading, time, _thread
import tembic_py
src, out, mode = sys.argv[1], sys.argv[2], sys.argv[3]
def current():
    try:
        return open(os.path.join(out, "CURRENT")).read()
    except OSError:
        return None
before = current()
raised = []
def on_sigint(signum, frame):
    if mode == "staged" and not glob.glob(os.path.join(out, "gen", ".staging-*")):
        return
    if not raised:
        raised.append(time.monotonic())
        raise KeyboardInterrupt
signal.signal(signal.SIGINT, on_sigint)
returned = threading.Event()
def ticker():
    # In "now" mode the first interrupt raises: let the build begin first.
    if mode == "now" and returned.wait(0.3):
        return
    while not returned.wait(0.02):
        _thread.interrupt_main()
threading.Thread(target=ticker, daemon=True).start()
outcome = "finished"
try:
    try:
        tembic_py.index_build(src, out)
    finally:
        returned.set()
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
    latency = time.monotonic() - raised[0]
    print(f"latency {latency * 1000:.0f} ms", file=sys.stderr)
print(json.dumps({"outcome": outcome, "current_unchanged": current() == before,
                  "staging": glob.glob(os.path.join(out, "gen", ".staging-*"))}))
"""


def _run_ctrl_c_child(src, out, mode):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(tembic_py.__file__), env.get("PYTHONPATH", "")])
    done = subprocess.run([sys.executable, "-c", CTRL_C_CHILD, str(src), str(out), mode], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout)


# A sanitized module is several times slower: a fifth of the tree keeps the
# build as long.
LARGE_TREE_FILES = 300 if SANITIZED else 1500


def _large_tree(root, count=LARGE_TREE_FILES):
    body = "".join(f"def f{i}(a, b):\n    return g{i}(a) + b\n\n" for i in range(60))
    write_tree(root, {f"p{i % 30}/m{i}.py": (body, {}) for i in range(count)})


# Every file changed, each ten times larger: the defs-changed fast path takes
# the edit; with one file added no fast path does, and the full build runs.
# Either way the next build has a staging directory and is long enough to be
# interrupted in it.
@pytest.mark.parametrize("added", [
    pytest.param(True, id="full build"),
    # Under the sanitizers the defs-changed path over every file takes several
    # minutes even on the smaller tree; the full build covers Ctrl-C there.
    pytest.param(False, id="fast path", marks=pytest.mark.skipif(SANITIZED, reason="minutes under the sanitizers")),
])
def test_ctrl_c_during_the_stream_link_or_save(tmp_path, added):
    src = tmp_path / "src"
    out = tmp_path / "index"
    _large_tree(src)
    index_build(str(src), str(out))
    body = "".join(f"def h{i}(a, b):\n    return k{i}(a) + b\n\n" for i in range(600))
    changed = {f"p{i % 30}/m{i}.py": (body, {}) for i in range(LARGE_TREE_FILES)}
    if added:
        changed["added.py"] = ("def added():\n    return 1\n", {})
    write_tree(src, changed)
    got = _run_ctrl_c_child(src, out, "staged")
    assert got == {"outcome": "KeyboardInterrupt", "current_unchanged": True, "staging": []}
    again = index_build_report(str(src), str(out))
    assert (again.indexed, again.reused) == (LARGE_TREE_FILES + added, False)
