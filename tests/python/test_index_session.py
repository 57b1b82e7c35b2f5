"""The Index session: opening and pinning a generation, the argument rules
of its methods, the dicts they return, and answers that stay with the pinned
generation while newer builds commit."""

import inspect
import os
import pathlib
import shutil
import time

import pytest

import tembic_py
from tembic_py import Index, index_build

from conftest import check_raises, sweep_record_failures, write_dated_tree

# run calls the first helper and other calls run; go calls the second helper.
FILES = {
    "a.py": "def helper(x):\n    return x + 1\n\n\ndef run(v):\n    return helper(v)\n\n\n"
            "def other():\n    return run(2)\n",
    "b.py": "def helper(y):\n    return y\n\n\ndef go():\n    return helper(3)\n",
}

NODE_KEYS = ["id", "external_id", "name", "kind", "path", "exported", "span", "signature", "class"]


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    root = tmp_path_factory.mktemp("session")
    write_dated_tree(root / "src", FILES)
    out = root / "index"
    index_build(str(root / "src"), str(out))
    return out


@pytest.fixture(scope="module")
def session(built):
    return Index.open(str(built))


def ids_of(session, name):
    return [n["id"] for n in session.nodes(name)]


def names_of(records):
    return [r["name"] for r in records]


# ---- open and the object -------------------------------------------------


def test_open_pins_the_current_generation(built, session):
    current = (built / "CURRENT").read_text().strip()
    assert current.startswith("gen/")
    assert session.generation == current[len("gen/"):]
    assert type(session.generation) is str
    # A generation directory opens as it stands.
    assert Index.open(str(built / current)).generation == session.generation


def test_flat_index_generation_names(built, tmp_path, monkeypatch):
    gen = built / (built / "CURRENT").read_text().strip()
    flat = tmp_path / "tree" / ".tembic" / "index"
    shutil.copytree(gen, flat)
    assert not (flat / "CURRENT").exists()
    assert Index.open(str(flat)).generation == "index"
    assert Index.open(str(flat) + "/").generation == "index"
    monkeypatch.chdir(flat)
    dot = Index.open(".")
    assert dot.generation == ""
    assert names_of(dot.nodes("go")) == ["go"]


@pytest.mark.parametrize("call, exc, message, note", [
    (lambda d: Index.open(str(d / "missing")), RuntimeError, "{missing}/nodes.tseg: No such file or directory", None),
    (lambda d: Index.open(bytes(d)), TypeError, "'bytes' object is not an instance of 'str' or 'os.PathLike[str]'",
     "while processing 'index_dir'"),
    (lambda d: Index.open(), TypeError, "Index.open() missing 1 required positional argument: 'index_dir'", None),
    (lambda d: Index.open(str(d), str(d)), TypeError,
     "Index.open() takes 1 positional arguments but 2 were given", None),
    (lambda d: Index(), TypeError, "cannot create 'builtins.Index' instances", None),
    (lambda d: Index(str(d)), TypeError, "cannot create 'builtins.Index' instances", None),
])
def test_open_and_construction_errors(tmp_path, call, exc, message, note):
    check_raises(lambda: call(tmp_path), exc, message.format(missing=tmp_path / "missing"), note)


def test_class_shape(session):
    assert Index.__module__ == "builtins" and Index.__qualname__ == "Index"
    with pytest.raises(TypeError):
        type("Sub", (Index,), {})
    with pytest.raises(AttributeError):
        session.generation = "x"
    names = tembic_py.__all__
    assert names[names.index("BuildReport") + 1] == "Index"


# ---- node and nodes ----------------------------------------------------------


def test_node_and_nodes(session):
    first = session.nodes("helper", path="a.py")
    assert len(first) == 1
    listed = first[0]
    assert list(listed) == NODE_KEYS + ["in_degree", "out_degree"]
    node = session.node(listed["id"])
    assert list(node) == NODE_KEYS
    assert node == {k: v for k, v in listed.items() if k not in ("in_degree", "out_degree")}
    assert node["name"] == "helper" and node["kind"] == "Function" and isinstance(node["span"], tuple)
    assert listed["out_degree"] == 0 and listed["in_degree"] >= 1
    assert names_of(session.nodes("helper")) == ["helper", "helper"]
    assert session.nodes("nothing_here") == []
    assert session.nodes("", id=listed["id"]) == first
    assert session.node(10**6) is None
    check_raises(lambda: session.node(-1), OverflowError, "can't convert negative int to unsigned",
                 "while processing 'id'")


# ---- related -----------------------------------------------------------------


def test_related_outcomes(session):
    assert session.related("callers", "nothing_here") == {"outcome": "no-match", "records": []}
    ambiguous = session.related("callers", "helper")
    assert list(ambiguous) == ["outcome", "records"] and ambiguous["outcome"] == "ambiguous"
    assert [list(r) for r in ambiguous["records"]] == [NODE_KEYS, NODE_KEYS]
    assert [r["id"] for r in ambiguous["records"]] == ids_of(session, "helper")
    merged = session.related("callers", "helper", all=True)
    assert merged["outcome"] == "hits" and names_of(merged["records"]) == ["run", "go"]
    assert all(list(r) == NODE_KEYS + ["grade"] for r in merged["records"])
    assert {r["grade"] for r in merged["records"]} <= {"structural", "heuristic", "constrained", "exact"}
    assert names_of(session.related("callers", "helper", path="b.py")["records"]) == ["go"]
    assert names_of(session.related("callers", "run", kind="FUNCTION")["records"]) == ["other"]


@pytest.mark.parametrize("call, message", [
    (lambda s: s.related("Callers", "nothing_here"), "unknown graph verb 'Callers'"),
    (lambda s: s.related("node", "helper"), "unknown graph verb 'node'"),
    (lambda s: s.related("callers", "helper", kind="fn"), "unknown symbol kind 'fn'"),
    (lambda s: s.nodes("nothing_here", kind="fn"), "unknown symbol kind 'fn'"),
    (lambda s: s.nodes("eid:xyz"), "malformed external id 'xyz'"),
    (lambda s: s.reachable("run", "out", kind="fn"), "unknown symbol kind 'fn'"),
    (lambda s: s.search("helper", kind="fn"), "unknown symbol kind 'fn'"),
    (lambda s: s.search("helper", lang="no-such-language"), "unknown language 'no-such-language'"),
])
def test_query_errors(session, call, message):
    check_raises(lambda: call(session), RuntimeError, message)


# ---- reachable ---------------------------------------------------------------


STEP_KEYS = NODE_KEYS + ["depth", "via", "relation", "grade", "edge_direction"]


def test_reachable_steps(session):
    out = session.reachable("other", "out")
    assert out["outcome"] == "hits"
    steps = out["records"]
    assert [list(s) for s in steps] == [STEP_KEYS] * len(steps)
    assert [(s["name"], s["depth"], s["relation"], s["edge_direction"]) for s in steps] == \
        [("run", 1, "calls", "out"), ("helper", 2, "calls", "out")]
    other, run = ids_of(session, "other")[0], ids_of(session, "run")[0]
    assert [s["via"] for s in steps] == [other, run]
    assert names_of(session.reachable("other", "out", max_depth=1)["records"]) == ["run"]
    into = session.reachable("helper", "in", path="a.py")["records"]
    assert [(s["name"], s["depth"], s["edge_direction"]) for s in into] == [("run", 1, "in"), ("other", 2, "in")]
    assert session.reachable("helper", "in")["outcome"] == "ambiguous"
    assert session.reachable("nothing_here", "in") == {"outcome": "no-match", "records": []}


@pytest.mark.parametrize("kwargs", [
    {"relations": None}, {"relations": []}, {"relations": ()}, {"relations": ["calls"]},
    {"relations": ["CALLS"]}, {"relations": ["Calls", "calls"]}, {"max_depth": 0}, {"max_depth": None},
    {"min_grade": None}, {"min_grade": ""}, {"min_grade": "HEURISTIC"}, {"max_depth": 2**32 - 1},
])
def test_reachable_defaults(session, kwargs):
    assert session.reachable("other", "out", **kwargs) == session.reachable("other", "out")


def test_reachable_relations_restrict(session):
    assert session.reachable("other", "out", relations=["references"]) == {"outcome": "hits", "records": []}
    assert session.reachable("other", "out", relations=["references", "calls"]) == session.reachable("other", "out")


@pytest.mark.parametrize("kwargs, exc, message, note", [
    ({"direction": "IN"}, RuntimeError, "direction must be \"in\" or \"out\", got 'IN'", None),
    ({"direction": "IN", "relations": ["unknown"]}, RuntimeError,
     "direction must be \"in\" or \"out\", got 'IN'", None),
    ({"direction": "", "min_grade": "bogus"}, RuntimeError, "direction must be \"in\" or \"out\", got ''", None),
    ({"relations": ["unknown"]}, RuntimeError, "unknown relation 'unknown'", None),
    ({"relations": ["calls", "Bogus"]}, RuntimeError, "unknown relation 'Bogus'", None),
    ({"relations": ["bogus"], "min_grade": "bogus"}, RuntimeError, "unknown relation 'bogus'", None),
    ({"min_grade": "Bogus"}, RuntimeError, "unknown grade 'bogus' (exact | constrained | heuristic)", None),
    ({"relations": "calls"}, TypeError, "a str cannot be read as a sequence of str", "while processing 'relations'"),
    ({"relations": {"calls"}}, TypeError, "'set' object is not an instance of 'Sequence'",
     "while processing 'relations'"),
    ({"relations": ["calls", 3]}, TypeError, "'int' object is not an instance of 'str'",
     "while processing 'relations'"),
    ({"max_depth": 2**32}, OverflowError, "out of range integral type conversion attempted",
     "while processing 'max_depth'"),
    ({"max_depth": -1}, OverflowError, "can't convert negative int to unsigned", "while processing 'max_depth'"),
    # Conversions come before the value checks.
    ({"direction": "IN", "max_depth": 2**32}, OverflowError, "out of range integral type conversion attempted",
     "while processing 'max_depth'"),
    ({"min_grade": 3}, TypeError, "'int' object is not an instance of 'str'", "while processing 'min_grade'"),
    ({"all": None}, TypeError, "'None' is not an instance of 'bool'", "while processing 'all'"),
])
def test_reachable_argument_checks(session, kwargs, exc, message, note):
    args = {"name": "other", "direction": "out", **kwargs}
    check_raises(lambda: session.reachable(**args), exc, message, note)


# ---- why -----------------------------------------------------------------------


EVIDENCE_KEYS = ["from", "to", "relation", "outcome", "grade", "reason", "candidates", "span"]


def test_why(session):
    run, helper = ids_of(session, "run")[0], ids_of(session, "helper")[0]
    check_raises(lambda: session.why(run), RuntimeError, "pass to_id (edge evidence) or name (absence evidence)")
    check_raises(lambda: session.why(run, None, None), RuntimeError,
                 "pass to_id (edge evidence) or name (absence evidence)")
    edge = session.why(run, to_id=helper)
    assert [list(e) for e in edge] == [EVIDENCE_KEYS] * len(edge) and len(edge) == 1
    assert (edge[0]["from"], edge[0]["to"], edge[0]["relation"], edge[0]["outcome"]) == (run, helper, "calls", "edge")
    assert isinstance(edge[0]["span"], tuple)
    # With to_id the name is passed on too and ignored.
    assert session.why(run, to_id=helper, name="unrelated") == edge
    assert session.why(run, name="helper") == edge
    assert session.why(run, name="nothing_here") == []
    assert session.why(10**6, to_id=helper) == []


# ---- search --------------------------------------------------------------------


def test_search_hits_and_filters(session):
    hits = session.search("helper", k=3)
    assert hits and all(list(h) == NODE_KEYS + ["score", "channels"] for h in hits)
    assert names_of(hits[:2]) == ["helper", "helper"]
    assert hits[0]["channels"][0] == {"channel": "name", "rank": 1}
    narrowed = session.search("helper", path="b.py", kind="function")
    assert narrowed[0]["name"] == "helper"
    assert all(h["path"].endswith("b.py") and h["kind"] == "Function" for h in narrowed)
    assert len(session.search("helper", k=1)) == 1
    assert session.search("helper", exported=True, exclude_tests=True, lang="python")[:2] == hits[:2]


@pytest.mark.parametrize("call, exc, message, note", [
    (lambda s: s.search("helper", k=None), TypeError, "'NoneType' object cannot be interpreted as an integer",
     "while processing 'k'"),
    (lambda s: s.search("helper", exported=None), TypeError, "'None' is not an instance of 'bool'",
     "while processing 'exported'"),
    (lambda s: s.search("helper", exclude_tests=None), TypeError, "'None' is not an instance of 'bool'",
     "while processing 'exclude_tests'"),
    (lambda s: s.nodes("helper", all=None), TypeError, "'None' is not an instance of 'bool'",
     "while processing 'all'"),
    (lambda s: s.related("callers", "helper", all=None), TypeError, "'None' is not an instance of 'bool'",
     "while processing 'all'"),
    (lambda s: s.search(None), TypeError, "'None' is not an instance of 'str'", "while processing 'query'"),
    (lambda s: s.search("helper", prefix=pathlib.Path("/")), TypeError,
     "'PosixPath' object is not an instance of 'str'", "while processing 'prefix'"),
    (lambda s: s.nodes("helper", id=-1), OverflowError, "can't convert negative int to unsigned",
     "while processing 'id'"),
    (lambda s: s.why(-1, 2), OverflowError, "can't convert negative int to unsigned", "while processing 'from_id'"),
    (lambda s: s.why(1, name=b"x"), TypeError, "'bytes' object is not an instance of 'str'",
     "while processing 'name'"),
    (lambda s: s.nodes(), TypeError, "Index.nodes() missing 1 required positional argument: 'name'", None),
    (lambda s: s.related("callers"), TypeError,
     "Index.related() missing 1 required positional argument: 'name'", None),
    (lambda s: s.reachable(), TypeError,
     "Index.reachable() missing 2 required positional arguments: 'name' and 'direction'", None),
    (lambda s: s.node(1, 2), TypeError, "Index.node() takes 1 positional arguments but 2 were given", None),
    (lambda s: s.search("a", 1, None, None, None, None, False, False, 1), TypeError,
     "Index.search() takes from 1 to 8 positional arguments but 9 were given", None),
    (lambda s: s.why(1, to=2), TypeError, "Index.why() got an unexpected keyword argument 'to'", None),
])
def test_method_argument_errors(session, call, exc, message, note):
    check_raises(lambda: call(session), exc, message, note)


def test_conversion_failure_leaves_the_session_working(session):
    expected = session.reachable("other", "out")
    result, n = sweep_record_failures(lambda: session.reachable("other", "out"))
    assert result == expected and n > 20
    assert session.reachable("other", "out") == expected


# ---- pinned across newer builds ----------------------------------------------------


def test_session_keeps_its_generation_while_newer_builds_commit(tmp_path):
    src = tmp_path / "src"
    write_dated_tree(src, FILES)
    out = tmp_path / "index"
    index_build(str(src), str(out))
    session = Index.open(str(out))
    pinned = out / "gen" / session.generation
    run, helper = ids_of(session, "run")[0], ids_of(session, "helper")[0]
    node = session.node(run)
    nodes = session.nodes("helper")
    related = session.related("callers", "helper", all=True)
    reach = session.reachable("other", "out")
    why = session.why(run, to_id=helper)

    # Two builds that rename helper and add nodes in front of every old one;
    # the pinned generation is dated back so that the second commit's sweep
    # takes it unless the session's pin holds it.
    for n in (1, 2):
        past = time.time() - 3600
        os.utime(pinned, (past, past))
        renamed = {rel: ("def first_%d():\n    pass\n\n\n" % n) + text.replace("helper", f"assist{n}")
                   for rel, text in FILES.items()}
        write_dated_tree(src, renamed)
        index_build(str(src), str(out))
    newest = Index.open(str(out))
    assert newest.generation != session.generation
    assert newest.nodes("helper") == [] and names_of(newest.nodes("assist2")) == ["assist2", "assist2"]
    assert newest.node(run) != node

    # The pinned generation is still on disk and every answer comes from it,
    # the search's too.
    assert pinned.is_dir()
    assert session.generation == pinned.name
    assert session.node(run) == node
    assert session.nodes("helper") == nodes
    assert session.related("callers", "helper", all=True) == related
    assert session.reachable("other", "out") == reach
    assert session.why(run, to_id=helper) == why
    hits = session.search("helper", k=2)
    assert names_of(hits) == ["helper", "helper"] and [h["id"] for h in hits] == [n["id"] for n in nodes]
    assert "assist2" not in names_of(session.search("assist2"))


# ---- signatures and documentation ------------------------------------------------


@pytest.mark.parametrize("method, signature, doc", [
    ("open", "(index_dir)", "Open `index_dir`, pinning its CURRENT generation for the session's lifetime."),
    ("node", "(self, /, id)", "One node's typed record, or None."),
    ("nodes", "(self, /, name, path=None, kind=None, id=None, all=False)",
     "Typed candidate listing for a selector (the `node` verb): every match is the answer."),
    ("related", "(self, /, verb, name, path=None, kind=None, id=None, all=False)",
     "Typed edge query (`callers`/`references`/`importers`/`implementors`/`typeusers`):\n"
     '`{"outcome": "hits"|"ambiguous"|"no-match", "records": [...]}`, each hit carrying its\n'
     "resolution grade."),
    ("reachable", "(self, /, name, direction, relations=None, max_depth=None, min_grade=None, path=None, "
     "kind=None, id=None, all=False)",
     "Typed relation-restricted traversal: BFS steps with depth, parent (`via`), relation,\n"
     "and grade \u2014 the same contract as the CLI/MCP `reachable`."),
    ("why", "(self, /, from_id, to_id=None, name=None)",
     "Typed evidence (`why`): edge form (`to_id`) or absence form (`name`)."),
    ("search", "(self, /, query, k=10, path=None, prefix=None, kind=None, lang=None, exported=False, "
     "exclude_tests=False)",
     "Typed hybrid search over the pinned generation: hits with score and per-channel\n"
     "ranking provenance. Structured filters (IMPROVEMENTS #9) apply to every channel\n"
     "before ranking, so `k` results means `k` matching results."),
])
def test_method_signatures_and_docs(method, signature, doc):
    member = getattr(Index, method)
    assert str(inspect.signature(member)) == signature
    assert member.__doc__ == doc


def test_member_order_and_class_doc():
    # Methods come in table order, then the attributes.
    members = [name for name in vars(Index) if not name.startswith("__")]
    assert members == ["open", "node", "nodes", "related", "reachable", "why", "search", "node_async", "nodes_async",
                       "related_async", "reachable_async", "why_async", "search_async", "generation", "warm_status"]
    assert Index.generation.__doc__ == "The pinned generation's content id (\"\" for a legacy flat index)."
    assert Index.warm_status.__doc__ == (
        "The warm files of the pinned generation that its searches do not use, one \"<file>: <why>\" line\n"
        "each, and those a warm-up would give it that it lacks (empty when it is warm).")
    assert Index.__doc__ == "\n".join([
        "A pinned index session (IMPROVEMENTS #8): `Index.open(dir)` resolves the live generation",
        "**once**, and every query on the object answers from exactly that generation \u2014 a rebuild",
        "landing mid-session can never split ids or spans across index states. Results are native",
        "Python objects sharing the tembic-index record schema (the same fields MCP's",
        "`structuredContent` serializes), so ids/eids/grades/spans need no prose parsing.",
        "",
        "Contract notes:",
        "- **Staleness**: the session reads the pinned generation's immutable artifacts; a newer",
        "  index appearing on disk is invisible until you `open()` again. Deleted generations",
        "  (garbage-collected while a session holds them) keep serving from the open mmaps on",
        "  Unix semantics.",
        "- **Threads/processes**: the object is read-only after open and safe to share across",
        "  Python threads; separate processes open their own sessions.",
        "- **Format compatibility**: `open` fails loudly on unreadable/foreign artifacts \u2014",
        "  there is no silent cross-version reinterpretation.",
        "- **Iteration/pagination**: methods return complete typed lists (in-process, no wire",
        "  cap); slice or iterate natively. The MCP surface is where cursor pagination lives.",
    ])
