"""index_graph on a built index: arguments, the selector fields it passes on,
the answer texts, and the example program run on this repository."""

import inspect
import os
import pathlib
import subprocess
import sys

import pytest

from tembic_py import index_graph, index_search_ranked

from conftest import build_dated_index, check_raises

# `helper` is defined twice; run and other call the first, go the second.
FILES = {
    "a.py": "def helper(x):\n    return x + 1\n\n\ndef run(v):\n    return helper(v)\n\n\n"
            "def other():\n    return helper(2)\n",
    "b.py": "def helper(y):\n    return y\n\n\ndef go():\n    return helper(3)\n",
}

REPO = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def index(tmp_path_factory):
    return build_dated_index(tmp_path_factory, "graph", FILES)


def node_ids(index, name):
    """name -> node id of every node the ranked search finds for `name`."""
    hits = index_search_ranked(index, name, k=50)["fused"]
    return {(h["name"], pathlib.Path(h["path"]).name): h for h in hits}


def line_names(text):
    return [line.split(" [", 1)[0] for line in text.splitlines()]


ARGUMENT_ERRORS = [
    (lambda d: index_graph(d, "callers", "helper", id=-1), OverflowError,
     "can't convert negative int to unsigned", "while processing 'id'"),
    (lambda d: index_graph(d, "callers", "helper", id="1"), TypeError,
     "'str' object cannot be interpreted as an integer", "while processing 'id'"),
    (lambda d: index_graph(d, "callers", "helper", all=1), TypeError,
     "'int' object is not an instance of 'bool'", "while processing 'all'"),
    (lambda d: index_graph(d, "callers", "helper", ids=None), TypeError,
     "'None' is not an instance of 'bool'", "while processing 'ids'"),
    (lambda d: index_graph(d, "callers", "helper", path=pathlib.Path("a.py")), TypeError,
     "'PosixPath' object is not an instance of 'str'", "while processing 'path'"),
    (lambda d: index_graph(d, "callers", "helper", kind=3), TypeError,
     "'int' object is not an instance of 'str'", "while processing 'kind'"),
    (lambda d: index_graph(d, None, "helper"), TypeError, "'None' is not an instance of 'str'",
     "while processing 'verb'"),
    (lambda d: index_graph(d, "callers", None), TypeError, "'None' is not an instance of 'str'",
     "while processing 'name'"),
    (lambda d: index_graph(d.encode(), "callers", "helper"), TypeError,
     "'bytes' object is not an instance of 'str' or 'os.PathLike[str]'", "while processing 'index_dir'"),
    (lambda d: index_graph(d, "callers"), TypeError,
     "index_graph() missing 1 required positional argument: 'name'", None),
    (lambda d: index_graph(), TypeError,
     "index_graph() missing 3 required positional arguments: 'index_dir', 'verb', and 'name'", None),
    (lambda d: index_graph(d, "callers", "helper", None, None, None, False, False, 1), TypeError,
     "index_graph() takes from 3 to 8 positional arguments but 9 were given", None),
    (lambda d: index_graph(d, "callers", "helper", external_id="eid:1"), TypeError,
     "index_graph() got an unexpected keyword argument 'external_id'", None),
    (lambda d: index_graph(d, "callers", "helper", None, name="x"), TypeError,
     "index_graph() got multiple values for argument 'name'", None),
]


@pytest.mark.parametrize("call, exc, message, note", ARGUMENT_ERRORS)
def test_argument_errors(index, call, exc, message, note):
    check_raises(lambda: call(index), exc, message, note)


@pytest.mark.parametrize("args, kwargs", [
    (("callers", "helper"), {}),
    (("callers", "helper"), {"all": True, "ids": True}),
    (("node", "helper"), {"path": "b.py"}),
    (("callers", "run"), {"kind": "function"}),
    (("refs", "nothing_here"), {}),
])
def test_id_none_is_id_left_out(index, args, kwargs):
    expected = index_graph(index, *args, **kwargs)
    assert index_graph(index, *args, id=None, **kwargs) == expected
    assert index_graph(index, args[0], args[1], kwargs.get("path"), kwargs.get("kind"), None,
                       kwargs.get("all", False), kwargs.get("ids", False)) == expected


def test_unknown_verb_fails_only_when_the_selector_matched(index):
    check_raises(lambda: index_graph(index, "Callers", "helper"), RuntimeError, "unknown graph verb 'Callers'")
    check_raises(lambda: index_graph(index, "node ", "run"), RuntimeError, "unknown graph verb 'node '")
    assert index_graph(index, "Callers", "nothing_here") == \
        "(no results for 'nothing_here' \u2014 no symbol matches that selector)\n"
    # The kind is checked before anything is matched.
    check_raises(lambda: index_graph(index, "callers", "nothing_here", kind="fn"), RuntimeError,
                 "unknown symbol kind 'fn'")


def test_selector_fields_reach_the_engine(index):
    nodes = node_ids(index, "helper run other go")
    first, second = nodes[("helper", "a.py")], nodes[("helper", "b.py")]
    ambiguous = index_graph(index, "callers", "helper")
    assert ambiguous.splitlines()[0] == ("ambiguous: 'helper' matches 2 definitions \u2014 refine with "
                                         "--path/--kind/--id, or --all to merge:")
    assert [line.split("  ")[0] for line in ambiguous.splitlines()[1:]] == \
        [f"id {first['id']}", f"id {second['id']}"]
    assert line_names(index_graph(index, "callers", "helper", all=True)) == ["run", "other", "go"]
    assert line_names(index_graph(index, "callers", "helper", path="b.py")) == ["go"]
    assert line_names(index_graph(index, "callers", "helper", id=first["id"])) == ["run", "other"]
    assert line_names(index_graph(index, "callers", "helper", kind="FUNCTION", all=True)) == ["run", "other", "go"]
    # An "eid:" name selects by external id, padded or led by "+".
    digits = second["external_id"][len("eid:"):]
    for name in (f"eid:{digits}", f"eid:000{digits}", f"eid:+{digits}"):
        assert line_names(index_graph(index, "callers", name)) == ["go"]
    check_raises(lambda: index_graph(index, "callers", "eid:xyz"), RuntimeError, "malformed external id 'xyz'")
    with_ids = index_graph(index, "callers", "helper", path="b.py", ids=True)
    assert with_ids.endswith(f"(id {nodes[('go', 'b.py')]['id']}; exact)\n")
    # An id-only selector that matches nothing names nothing between the quotes.
    assert index_graph(index, "node", "", id=10**6) == \
        "(no results for '' \u2014 no symbol matches that selector)\n"


def test_missing_index_raises_the_load_error(tmp_path):
    missing = str(tmp_path / "none")
    check_raises(lambda: index_graph(missing, "callers", "helper"), RuntimeError,
                 f"{missing}/nodes.tseg: No such file or directory")


def test_signature_and_documentation():
    assert str(inspect.signature(index_graph)) == \
        "(index_dir, verb, name, path=None, kind=None, id=None, all=False, ids=False)"
    assert index_graph.__doc__ == (
        "Graph query with the shared symbol-selector contract: ambiguous names return candidate\n"
        "listings; refine with `path`/`kind`/`id`, or `all=True` to merge namesakes.")


def test_example_program_on_this_repository():
    # The README's first command: index this repository's sources, print the
    # report, ranked hits with channel ranks and the callers of a function.
    done = subprocess.run([sys.executable, str(REPO / "examples" / "index_tree.py")],
                          capture_output=True, text=True, timeout=600, env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("parsed ") and " nodes; refs: " in lines[0]
    top = lines.index("top hits for 'resolve selector':")
    assert lines[top + 1].lstrip().split("  ")[1].startswith("resolve_selector [Function] ")
    assert lines[top + 1].endswith(")") and "name#1" in lines[top + 1]
    callers = next(i for i, line in enumerate(lines) if line.startswith("callers of resolve_selector (id "))
    callers_of = [line.strip().split(" [", 1)[0] for line in lines[callers + 1:]]
    assert {"session_nodes", "session_related", "session_reachable", "answer_graph_verb"} <= set(callers_of)
