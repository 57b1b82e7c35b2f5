"""What a caller receives when a rule cannot be read or built: the exception
class of each failure and the exact chain texts."""

import os
import re
import subprocess
import sys
import textwrap
from collections.abc import Mapping

import pytest

import tembic_py
from conftest import check_raises, write_dated_tree
from tembic_py import QzRoot

CHAIN = "cannot get matcher\n\nCaused by:\n"


def numbered(*causes):
    return CHAIN + "\n".join(f"{i:5}: {c}" for i, c in enumerate(causes))


def single(cause):
    return CHAIN + "    " + cause


@pytest.fixture
def root():
    return QzRoot("print(x)\n", "python").root()


RULE = "`rule` is not configured correctly."
UTILS = "`utils` is not configured correctly."
TRANSFORM = "`transform` is not configured correctly."
KIND = "Rule contains invalid kind matcher."
PATTERN = "Rule contains invalid pattern matcher."

# (config, the whole RuntimeError text)
GOLDEN = [
    ({"rule": {"pattern": "print($A)"}, "constraints": {"B": {"kind": "identifier"}}},
     single("Undefined meta var `B` used in `constraints`.")),
    ({"rule": {"kind": "call"}, "transform": {"T": {"substring": {"source": "$Z"}}}},
     single("Undefined meta var `Z` used in `transform`.")),
    ({"rule": {"range": {"start": {"line": 3}, "end": {"line": 1}}}},
     numbered(RULE, "Rule contains invalid range matcher.", "The start position must be before the end position.")),
    ({"rule": {"range": {"start": {"line": 1, "column": 4}, "end": {"line": 1, "column": 2}}}},
     numbered(RULE, "Rule contains invalid range matcher.", "The start position must be before the end position.")),
    ({"rule": {"kind": "no_such_kind"}}, numbered(RULE, KIND, "Invalid Kind", "Kind `no_such_kind` is invalid.")),
    ({"rule": {"kind": "call > .x"}}, numbered(RULE, KIND, "class-selector is not supported yet")),
    ({"rule": {"kind": "call:foo(x)"}}, numbered(RULE, KIND, "Unknown pseudo-class 'foo'")),
    ({"rule": {"kind": "call #"}}, numbered(RULE, KIND, "Illegal character # encountered")),
    ({"rule": {"kind": "call:nth-child(x)"}}, numbered(RULE, KIND, "Invalid nth-child", "Invalid syntax")),
    ({"rule": {"nthChild": {"position": 1, "ofRule": {"kind": "nope"}}}},
     numbered(RULE, "Rule contains invalid nthChild.", "Invalid ofRule", KIND, "Invalid Kind",
              "Kind `nope` is invalid.")),
    ({"rule": {"nthChild": "2n+"}}, numbered(RULE, "Rule contains invalid nthChild.", "Invalid syntax")),
    ({"rule": {"pattern": "a\nb"}},
     numbered(RULE, PATTERN, "Multiple AST nodes are detected. Please check the pattern source `a\n       b`.")),
    ({"rule": {"pattern": ""}}, numbered(RULE, PATTERN, "No AST root is detected. Please check the pattern source ``.")),
    ({"rule": {"pattern": {"context": "print(x)", "selector": "string"}}},
     numbered(RULE, PATTERN, "Fails to create Contextual pattern: selector `string` matches no node in the context "
                             "`print(x)`.")),
    ({"rule": {"regex": "("}},
     numbered(RULE, "Rule contains invalid regex matcher.", "Parsing text matcher fails.", "missing ): (")),
    ({"rule": {"matches": "nope"}},
     numbered(RULE, "Rule contains invalid matches reference.", "Rule `nope` is not defined.")),
    ({"rule": {"precedes": {"kind": "call", "field": "x"}}}, numbered(RULE, "field is only supported in has/inside.")),
    ({"rule": {"inside": {"kind": "call", "field": "nope"}}},
     numbered(RULE, "Relational rule contains invalid field nope.")),
    ({"rule": {"kind": "call"}, "utils": {"a(b)": {"kind": "call"}}},
     numbered(UTILS, "Rule contains invalid utils.", "Utility id `a(b)` contains reserved characters.")),
    ({"rule": {"matches": "a"}, "utils": {"a": {"matches": "b"}, "b": {"matches": "a"}}},
     numbered(UTILS, "Rule contains invalid matches reference.",
              "Rule `a` has a cyclic dependency in its `matches` sub-rule.")),
    ({"rule": {"pattern": "print($A)"}, "transform": {"T": "nope($A)"}},
     numbered(TRANSFORM, "Cannot parse transform string.", "`nope($A)` has syntax error.")),
    ({"rule": {"pattern": "print($A)"}, "transform": {"T": "replace($A, replace='(', by='x')"}},
     numbered(TRANSFORM, "Cannot parse transform string.", "Invalid regex.", "missing ): (")),
    ({"rule": {"pattern": "print($A)"}, "transform": {"T": {"substring": {"source": "A"}}}},
     numbered(TRANSFORM, "source `A` should be $-prefixed.")),
    ({"rule": {"pattern": "print($A)"},
      "transform": {"T": {"substring": {"source": "$U"}}, "U": {"substring": {"source": "$T"}}}},
     numbered(TRANSFORM, "`T` has a cyclic dependency.")),
]


@pytest.mark.parametrize("config, text", GOLDEN)
def test_chain_texts(root, config, text):
    check_raises(lambda: root.find(config), RuntimeError, text)


def test_the_example_chain_has_six_lines(root):
    with pytest.raises(RuntimeError) as info:
        root.find_all(pattern="a; b")
    assert str(info.value).split("\n") == [
        "cannot get matcher", "", "Caused by:", f"    0: {RULE}", f"    1: {PATTERN}",
        "    2: Multiple AST nodes are detected. Please check the pattern source `a; b`."]


@pytest.mark.parametrize("method", ["matches", "inside", "has", "precedes", "follows", "find", "find_all"])
def test_every_rule_method_raises_the_chain(root, method):
    check_raises(lambda: getattr(root, method)(kind="nope"), RuntimeError,
                 numbered(RULE, KIND, "Invalid Kind", "Kind `nope` is invalid."))


class Raising(Mapping):
    def __getitem__(self, key):
        raise ZeroDivisionError("boom")

    def __iter__(self):
        return iter(["kind"])

    def __len__(self):
        return 1


# Reading failures raise no chain; each maps to its own class.
READ_FAILURES = [
    ({"kind": 1}, TypeError, "unexpected type: 'int' object is not an instance of 'str'"),
    ({"nope": 1}, Exception, "unknown field `nope`, expected one of `pattern`, `kind`, `regex`, `nthChild`, "
                             "`range`, `inside`, `has`, `precedes`, `follows`, `all`, `any`, `not`, `matches`"),
    ({"kind": None}, Exception, "Maybe field cannot be null."),
    ({"has": {1: "x"}}, TypeError, "dict keys must have type str"),
    ({"nthChild": {"position": -1}}, Exception, "data did not match any variant of untagged enum SerializableNthChild"),
    ({"pattern": 5}, Exception, "data did not match any variant of untagged enum PatternStyle"),
    ({"range": {"start": {"line": -1}, "end": {"line": 1}}}, OverflowError, "can't convert negative int to unsigned"),
    ({"not": Raising()}, ZeroDivisionError, "boom"),
]


@pytest.mark.parametrize("rule, exc, message", READ_FAILURES)
def test_read_failures_map_to_their_classes(root, rule, exc, message):
    check_raises(lambda: root.find(**rule), exc, message)
    check_raises(lambda: root.matches(**rule), exc, message)


# ---- backtraces -------------------------------------------------------------


def run_child(code, backtrace):
    env = {k: v for k, v in os.environ.items() if k != "TEMBIC_BACKTRACE"}
    if backtrace is not None:
        env["TEMBIC_BACKTRACE"] = backtrace
    import tembic_py
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(tembic_py.__file__), env.get("PYTHONPATH", "")])
    prelude = textwrap.dedent("""\
        import os, tembic_py
        def failure():
            try:
                tembic_py.QzRoot("x", "python").root().find(kind="nope")
            except RuntimeError as e:
                return str(e)
        """)
    done = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


PLAIN = numbered(RULE, KIND, "Invalid Kind", "Kind `nope` is invalid.")


@pytest.mark.parametrize("setting", [None, "", "0"])
def test_backtraces_are_off_by_default(setting):
    assert run_child("print(failure(), end='')", setting) == PLAIN


@pytest.mark.parametrize("setting", ["1", "full"])
def test_backtraces_when_switched_on(setting):
    text = run_child("print(failure(), end='')", setting)
    assert text.startswith(PLAIN + "\n\nStack backtrace:\n")
    frames = text[len(PLAIN + "\n\nStack backtrace:\n"):].split("\n")
    assert frames[0].startswith("   0: 0x")
    assert any("tembic_py" in f for f in frames)
    assert text == text.rstrip()


def test_the_switch_is_read_once_per_process():
    out = run_child("""
        first = failure()
        os.environ["TEMBIC_BACKTRACE"] = "1"
        print(first == failure(), end='')
        """, None)
    assert out == "True"


# ---- every error a caller receives is a message ---------------------------------

# What a structural debug form leaves in a text: a variant name before its
# payload in round or curly brackets, an enum name in angle brackets, a path
# of native names, a wrapper's "got an error", or the sign a language's
# patterns use inside instead of the user's `$`.
DEBUG_FORM = re.compile(r"\b[A-Z][A-Za-z]+(\(| \{)|<[A-Z][A-Za-z]*>|::|got an error|µ")


def error_paths(tmp_path):
    """(name, call) for the module's calls that turn a native error type into
    the exception a caller receives."""
    tree = tmp_path / "tree"
    write_dated_tree(tree, {"a.py": "def helper():\n    pass\n\n\ndef run():\n    helper()\n"})
    index = str(tmp_path / "index")
    tembic_py.index_build(str(tree), index)
    root = QzRoot("try:\n    f()\nexcept Exception as e:\n    pass\n", "python").root()
    session = tembic_py.Index.open(index)
    yield "unknown language", lambda: QzRoot("x = 1", "python3")
    for config, _ in GOLDEN:
        yield f"rule {config}", lambda config=config: root.find(config)
    for rule, _, _ in READ_FAILURES:
        yield f"read {rule}", lambda rule=rule: root.find(**rule)
    for pattern in ["except Exception as $E: $$$B", "$$$B", "$A\n$B", "$A = "]:
        yield f"pattern {pattern!r}", lambda pattern=pattern: root.find(pattern=pattern)
    yield "contextual pattern", lambda: root.find(pattern={"context": "f($X)", "selector": "class_definition"})
    yield "build of a missing tree", lambda: tembic_py.index_build(str(tmp_path / "missing"), index)
    yield "build into the tree", lambda: tembic_py.index_build(str(tree), str(tree))
    yield "search of a missing index", lambda: tembic_py.index_search(str(tmp_path / "missing"), "x")
    yield "unknown verb", lambda: tembic_py.index_graph(index, "sideways", "helper")
    yield "unknown kind", lambda: tembic_py.index_graph(index, "callers", "helper", kind="gadget")
    yield "bad external id", lambda: tembic_py.index_graph(index, "callers", "eid:zz")
    yield "node past the end", lambda: tembic_py.index_node(index, 10**6)
    yield "tune with apply", lambda: tembic_py.index_tune(index, [("helper", "helper")] * 3, apply=True)
    yield "session direction", lambda: session.reachable("run", "sideways")
    yield "session grade", lambda: session.reachable("run", "out", min_grade="great")
    yield "session language", lambda: session.search("helper", lang="no-such-language")
    yield "encoder install", lambda: tembic_py.semantic_install("semantic-f99")
    yield "open a missing session", lambda: tembic_py.Index.open(str(tmp_path / "missing"))


def test_every_error_is_a_message(tmp_path):
    seen = 0
    for name, call in error_paths(tmp_path):
        try:
            call()
        except Exception as err:  # noqa: BLE001 (any class: the text is what is checked)
            seen += 1
            assert not DEBUG_FORM.search(str(err)), f"{name}: {err!r}"
    assert seen > len(GOLDEN)


def test_pattern_errors_quote_the_users_sign():
    root = QzRoot("x = 1\n", "python").root()
    with pytest.raises(RuntimeError) as info:
        root.find(pattern="except Exception as $E: $$$B")
    assert "`except Exception as $E: $$$B`" in str(info.value)
    check_raises(lambda: root.find(pattern="$A\n$B"), RuntimeError,
                 numbered(RULE, PATTERN, "Multiple AST nodes are detected. Please check the pattern source "
                                         "`$A\n       $B`."))
    check_raises(lambda: root.find(pattern="$$$B"), RuntimeError,
                 numbered(RULE, PATTERN, "Standalone multi meta variable `$$$B` is invalid. Use `$VAR` or wrap "
                                         "`$$$VAR` in a larger pattern."))
    check_raises(lambda: root.find(pattern={"context": "f($X)", "selector": "class_definition"}), RuntimeError,
                 numbered(RULE, PATTERN, "Fails to create Contextual pattern: selector `class_definition` matches "
                                         "no node in the context `f($X)`."))
