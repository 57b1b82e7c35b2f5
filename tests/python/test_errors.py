"""What a caller receives when a rule cannot be read or built: the exception
class of each failure and the exact chain texts."""

import os
import subprocess
import sys
import textwrap
from collections.abc import Mapping

import pytest

from conftest import check_raises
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
