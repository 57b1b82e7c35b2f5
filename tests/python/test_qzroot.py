"""QzRoot: parsing a text in a named language."""

import pytest

from tembic_py import QzNode, QzRoot


@pytest.mark.parametrize("name", ["python", "PYTHON", "Python", "py"])
def test_language_names_ignore_ascii_case(name):
    assert QzRoot("x = 1", name).root().kind() == "module"


@pytest.mark.parametrize("name", ["klingon", "", 'we"ird\\\n', "pythön", "python3"])
def test_unknown_language_is_a_value_error_naming_it(name):
    with pytest.raises(ValueError) as info:
        QzRoot("x = 1", name)
    assert str(info.value) == f"unknown language `{name}`."


def test_filename_is_anonymous():
    assert QzRoot("x", "python").filename() == "anonymous"
    assert QzRoot("", "json").filename() == "anonymous"


def test_empty_source_gives_an_empty_root():
    root = QzRoot("", "python").root()
    r = root.range()
    assert (r.start.index, r.end.index, r.end.line, r.end.column) == (0, 0, 0, 0)
    assert root.text() == ""
    assert root.children() == []


def test_root_gives_new_equal_nodes():
    tree = QzRoot("x = 1", "python")
    a, b = tree.root(), tree.root()
    assert a is not b
    assert a == b and hash(a) == hash(b)
    assert isinstance(a, QzNode)
    assert a.get_root() is tree


def test_source_is_owned_by_the_root():
    src = "".join(["def g():", " pass"])
    tree = QzRoot(src, "python")
    del src
    assert tree.root().text() == "def g(): pass"


def test_nodes_keep_their_root_alive():
    node = QzRoot("def f():\n    return 1", "python").root().child(0)
    body = node.field("body")
    del node
    assert body.text() == "return 1"
    assert body.get_root().root().text().startswith("def f")


def test_str_subclasses_are_accepted():
    class Text(str):
        pass

    assert QzRoot(Text("a = 1"), Text("python")).root().text() == "a = 1"


def test_other_languages_parse():
    assert QzRoot('{"a": [1, 2]}', "json").root().child(0).kind() == "object"
    assert QzRoot("fn main() {}", "rust").root().child(0).kind() == "function_item"
