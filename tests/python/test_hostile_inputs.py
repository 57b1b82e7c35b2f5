"""Inputs that once crashed, stalled or misanswered the syntax-tree classes.

Each case runs in a child interpreter under a 2 GB memory limit, so a crash
or an abort fails its test instead of the whole run; a watchdog timeout
catches a stall. The child prints what it got as JSON.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import tembic_py
from conftest import SANITIZED, memory_cap_line

WATCHDOG_SECONDS = 300


def run_child(code, env_extra=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(tembic_py.__file__), env.get("PYTHONPATH", "")])
    limit = memory_cap_line(env, 2 << 30)
    env.update(env_extra or {})
    prelude = textwrap.dedent("""\
        import json, resource, tembic_py
        from tembic_py import QzRoot
        {limit}
        def attempt(call):
            try:
                return ["ok", call()]
            except Exception as e:
                return [type(e).__name__, str(e)]
        def first_leaf(node):
            while node.children():
                node = node.children()[0]
            return node
        """).replace("{limit}", limit)
    done = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=WATCHDOG_SECONDS)
    assert done.returncode == 0, f"child died ({done.returncode}): {done.stderr[-2000:]}"
    return json.loads(done.stdout)


@pytest.mark.parametrize("lang,depth", [("erlang", 10000), ("cpp", 20000), ("csharp", 20000)])
def test_deep_trees_walk_up_and_sideways(lang, depth):
    out = run_child(f"""
        leaf = first_leaf(QzRoot("<div>" * {depth}, {lang!r}).root())
        chain = leaf.ancestors()
        parent = leaf.parent()
        print(json.dumps({{
            "ancestors": len(chain),
            "parent_is_nearest": parent == chain[0],
            "root_is_last": chain[-1] == leaf.get_root().root(),
            "inside": leaf.inside(kind=chain[-1].kind()),
            "next_all": [n.kind() for n in leaf.next_all()] == [n.kind() for n in parent.children()[1:]],
            "follows": leaf.follows(kind="ERROR"),
        }}))
        """)
    assert out["ancestors"] > depth // 2
    assert out["parent_is_nearest"] and out["root_is_last"] and out["inside"] and out["next_all"]
    assert out["follows"] is False


def test_relational_search_over_a_deep_tree():
    out = run_child("""
        root = QzRoot("<div>" * 10000, "erlang").root()
        print(json.dumps(len(root.find_all(kind="atom", inside={"kind": "ERROR", "stopBy": "end"}))))
        """)
    assert isinstance(out, int)


SCANNER_INPUTS = [
    ("- " * 260 + "x", "yaml"),
    ("? " * 300, "yaml"),
    ("> " * 260 + "x", "markdown"),
    ('"${' * 1025, "kotlin"),
]


@pytest.mark.parametrize("src,lang", SCANNER_INPUTS, ids=["yaml-seq", "yaml-key", "markdown", "kotlin"])
def test_scanner_state_overflows(src, lang):
    out = run_child(f"print(json.dumps(attempt(lambda: QzRoot({src!r}, {lang!r}).root().kind())))")
    assert out[0] == "ok"


STALLING_INPUTS = [
    ('<me">{(1}p<{> ', "tsx", "Tsx"),
    ('({`"${{:];#', "typescript", "TypeScript"),
    ('({`"${{:];#', "tsx", "Tsx"),
    ('^rn">x)-;-${:', "objc", "ObjectiveC"),
]


@pytest.mark.parametrize("src,lang,shown", STALLING_INPUTS, ids=["tsx", "typescript", "tsx-template", "objc"])
def test_parses_that_never_finish_are_abandoned(src, lang, shown):
    out = run_child(f"print(json.dumps(attempt(lambda: QzRoot({src!r}, {lang!r}))))")
    assert out == ["RuntimeError", f"parse budget exceeded for {shown} text: more than 100 parser operations "
                                   "per byte of source (TEMBIC_PARSE_BUDGET)"]


def test_parse_budget_comes_from_the_environment():
    out = run_child("print(json.dumps(attempt(lambda: QzRoot('<me\">{(1}p<{> ', 'tsx'))))",
                    {"TEMBIC_PARSE_BUDGET": "7"})
    assert out == ["RuntimeError", "parse budget exceeded for Tsx text: more than 7 parser operations "
                                   "per byte of source (TEMBIC_PARSE_BUDGET)"]


@pytest.mark.parametrize("src,lang", [("<~s(" * 6000, "zig"), ("<!--" * 800, "ruby")], ids=["zig", "ruby"])
def test_parses_that_exhaust_memory_or_time_end(src, lang):
    # An answer or the budget's RuntimeError; never an abort.
    out = run_child(f"print(json.dumps(attempt(lambda: QzRoot({src!r}, {lang!r}).root().kind())))")
    assert out[0] in ("ok", "RuntimeError")


def test_keyboard_interrupt_during_a_long_parse():
    out = run_child("""
        import signal
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        signal.signal(signal.SIGALRM, lambda *a: (_ for _ in ()).throw(KeyboardInterrupt()))
        try:
            QzRoot('({`"${{:];#', "typescript")
            print(json.dumps("finished"))
        except KeyboardInterrupt:
            print(json.dumps("interrupted"))
        """, {"TEMBIC_PARSE_BUDGET": "1000000"})
    assert out == "interrupted"


SIBLING_FIXTURES = [
    ("INSERT(a)VALUES[(1", "sql", {"column", "list"}),
    ("module(+s)", "haskell", set()),
    ("let v(=f", "swift", set()),
]


@pytest.mark.parametrize("src,lang,extra", SIBLING_FIXTURES, ids=["sql", "haskell", "swift"])
def test_sibling_methods_agree_with_the_parents_children(src, lang, extra):
    root = tembic_py.QzRoot(src, lang).root()
    stack = [root]
    checked = 0
    while stack:
        node = stack.pop()
        stack.extend(node.children())
        parent = node.parent()
        if parent is None:
            assert node.next_all() == [] and node.prev_all() == []
            continue
        kids = parent.children()
        i = kids.index(node)
        assert node.next_all() == kids[i + 1:]
        assert node.prev_all() == kids[:i][::-1]
        before = {k.kind() for k in kids[:i] if k.is_named()}
        after = {k.kind() for k in kids[i + 1:] if k.is_named()}
        for other in {k.kind() for k in kids if k.is_named()} | extra:
            assert node.precedes(kind=other) == (other in after), other
            assert node.follows(kind=other) == (other in before), other
            assert node.matches(follows={"kind": other, "stopBy": "end"}) == (other in before), other
            assert node.matches(precedes={"kind": other, "stopBy": "end"}) == (other in after), other
        checked += 1
    assert checked > 3


def test_sql_error_node_siblings():
    root = tembic_py.QzRoot("INSERT(a)VALUES[(1", "sql").root()
    err = root.find(kind="ERROR")
    assert err is not None and err.text() == "["
    assert err.follows(kind="list") is True
    assert err.follows(kind="column") is False
    assert [n.kind() for n in err.prev_all()] == ["keyword_values", "list", "object_reference", "keyword_insert"]


def test_nth_child_over_a_wide_list():
    root = tembic_py.QzRoot("[" + ",".join(["1"] * 20000) + "]", "python").root()
    found = root.find_all(kind="integer", nthChild="2n+1")
    assert len(found) == 10000
    assert found[1].range().start.index == 5


@pytest.mark.parametrize("position", ["4294967297", "n+4294967297", "2147483648"])
def test_nth_child_text_beyond_32_bits_is_refused(position):
    root = tembic_py.QzRoot("[1, 2, 3]", "python").root()
    with pytest.raises(RuntimeError) as info:
        root.find_all(kind="integer", nthChild=position)
    as_integer = None
    try:
        root.find_all(kind="integer", nthChild=4294967297)
    except RuntimeError as e:
        as_integer = str(e)
    assert as_integer is not None and str(info.value) == as_integer.replace("4294967297", position) or \
        "NthChild" in str(info.value)


# A NUL in a path once made a build loop while its memory grew (NUL in `src`
# with the default output) or silently cut the path (`src\0/etc` indexed
# `src`); every path argument is now refused before any work.
@pytest.mark.parametrize("call,param", [
    ("tembic_py.index_build(src + '\\0')", "src"),
    ("tembic_py.index_build(src + '\\0/etc', out)", "src"),
    ("tembic_py.index_build(src, out + '\\0/x')", "out"),
    ("tembic_py.index_build_report(src + '\\0')", "src"),
    ("tembic_py.index_build_report(src, out='\\0')", "out"),
    ("tembic_py.index_node(out + '\\0', 0)", "index_dir"),
    ("tembic_py.register_dynamic_language({'x': {'library_path': src + '\\0.so', 'extensions': ['x']}})", "dict"),
    ("tembic_py.register_dynamic_language({'x': {'library_path': (src + '\\0.so').encode(), 'extensions': ['x']}})",
     "dict"),
    ("tembic_py.register_dynamic_language("
     "{'x': {'library_path': {'x86_64-unknown-linux-gnu': src + '\\0.so'}, 'extensions': ['x']}})", "dict"),
])
def test_paths_with_a_nul_are_refused_before_any_work(tmp_path, call, param):
    src = tmp_path / "src"
    src.mkdir()
    (src / "a.py").write_text("def f():\n    pass\n")
    out = tmp_path / "index"
    got = run_child(f"""
        src, out = {str(src)!r}, {str(out)!r}
        try:
            {call}
            print(json.dumps(["ok"]))
        except Exception as e:
            print(json.dumps([type(e).__name__, str(e), getattr(e, "__notes__", [])]))
        """)
    assert got == ["ValueError", "embedded null character", [f"while processing '{param}'"]]
    assert sorted(os.listdir(tmp_path)) == ["src"]
    assert sorted(os.listdir(src)) == ["a.py"]
