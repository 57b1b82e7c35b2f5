"""Reading the captures of a match: get_match, get_multiple_matches,
get_transformed and subscripting."""

import pytest

from conftest import check_raises
from tembic_py import QzRoot

SOURCE = "print(x)\nfoo(a, b)\nfoo()\n"


@pytest.fixture
def root():
    return QzRoot(SOURCE, "python").root()


def test_single_capture(root):
    found = root.find(pattern="print($A)")
    assert found.get_match("A").text() == "x"
    assert found.get_match(meta_var="A").text() == "x"
    assert found["A"].text() == "x"
    assert found["A"].kind() == "identifier"


@pytest.mark.parametrize("name", ["$A", "B", "a", "", "A "])
def test_names_that_are_not_bound(root, name):
    found = root.find(pattern="print($A)")
    assert found.get_match(name) is None
    assert found.get_multiple_matches(name) == []
    assert found.get_transformed(name) is None
    with pytest.raises(KeyError) as info:
        found[name]
    assert info.value.args == (name,)


def test_captured_nodes_are_new_plain_nodes_of_the_same_tree():
    tree = QzRoot("print(x)", "python")
    found = tree.root().find(pattern="print($A)")
    a, b = found.get_match("A"), found["A"]
    assert a is not b and a == b and hash(a) == hash(b)
    assert a.get_root() is tree
    assert a.get_match("A") is None  # a captured node carries no captures itself
    assert a.parent() == found.child(1)


def test_multi_capture_keeps_its_order(root):
    found = root.find(pattern="foo($$$ARGS)")
    args = found.get_multiple_matches("ARGS")
    assert [n.text() for n in args if n.is_named()] == ["a", "b"]
    assert [n.text() for n in args] == ["a", ",", "b"]
    assert args[0].get_root() is found.get_root()
    # a multi capture is not a single one
    assert found.get_match("ARGS") is None
    with pytest.raises(KeyError):
        found["ARGS"]
    # an empty multi capture reads like an unbound name
    empty = root.find_all(pattern="foo($$$ARGS)")[1]
    assert empty.text() == "foo()" and empty.get_multiple_matches("ARGS") == []


def test_multi_capture_list_belongs_to_the_caller(root):
    found = root.find(pattern="foo($$$ARGS)")
    first = found.get_multiple_matches("ARGS")
    first.clear()
    assert len(found.get_multiple_matches("ARGS")) == 3


def test_transformed_values(root):
    config = {
        "rule": {"any": [{"pattern": "print($A)"}, {"pattern": "foo()"}]},
        "transform": {"T": {"substring": {"source": "$A", "startChar": 1}},
                      "U": "convert($A, toCase=upperCase)"},
    }
    printed, bare = root.find_all(config)
    assert (printed.get_transformed("T"), printed.get_transformed("U")) == ("", "X")
    # the source was not bound in this match: empty text, not None
    assert bare.text() == "foo()"
    assert (bare.get_transformed("T"), bare.get_transformed("U")) == ("", "")
    # a pattern variable is no transform, and a transform is no capture
    assert printed.get_transformed("A") is None
    assert printed.get_match("U") is None and printed.get_multiple_matches("U") == []
    with pytest.raises(KeyError):
        printed["U"]


def test_non_ascii_capture_and_transform():
    found = QzRoot("print('héllo')", "python").root().find(
        {"rule": {"pattern": "print($S)"}, "transform": {"T": {"substring": {"source": "$S", "startChar": 1,
                                                                            "endChar": -1}}}})
    assert found.get_match("S").text() == "'héllo'"
    assert found.get_transformed("T") == "héllo"


def test_nodes_reached_by_navigation_carry_no_captures(root):
    found = root.find(pattern="print($A)")
    for plain in [root, root.children()[0], found.parent(), found.child(0), found.field("function"),
                  found.get_match("A")]:
        assert plain.get_match("A") is None
        assert plain.get_multiple_matches("A") == []
        assert plain.get_transformed("A") is None
        with pytest.raises(KeyError):
            plain["A"]


@pytest.mark.parametrize("method", ["get_match", "get_multiple_matches", "get_transformed"])
def test_name_must_be_a_str(root, method):
    call = getattr(root, method)
    check_raises(lambda: call(1), TypeError, "'int' object is not an instance of 'str'", "while processing 'meta_var'")
    check_raises(lambda: call(None), TypeError, "'None' is not an instance of 'str'", "while processing 'meta_var'")
    check_raises(lambda: call(), TypeError, f"QzNode.{method}() missing 1 required positional argument: 'meta_var'")
    check_raises(lambda: call("A", "B"), TypeError, f"QzNode.{method}() takes 1 positional arguments but 2 were given")


def test_subscript_key_must_be_a_str(root):
    check_raises(lambda: root[0], TypeError, "'int' object is not an instance of 'str'", "while processing 'key'")
    check_raises(lambda: root[b"A"], TypeError, "'bytes' object is not an instance of 'str'",
                 "while processing 'key'")
