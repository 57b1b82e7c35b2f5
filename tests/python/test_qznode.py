"""QzNode: navigation, inspection, positions in characters, identity and
text forms."""

import pytest

from tembic_py import QzNode, QzRoot
from conftest import walk

SRC = "def f(x):\n    return x"


def kinds(nodes):
    return [n.kind() for n in nodes]


def test_walk_the_function(fn_root):
    assert fn_root.kind() == "module"
    assert fn_root.text() == SRC
    func = fn_root.child(0)
    assert func.kind() == "function_definition"
    assert kinds(func.children()) == ["def", "identifier", "parameters", ":", "block"]
    assert func.field("name").text() == "f"
    assert func.field("parameters").text() == "(x)"
    body = func.field("body")
    assert body.kind() == "block" and body.text() == "return x"
    ret = body.child(0)
    assert ret.kind() == "return_statement"
    assert ret.parent() == body and body.parent() == func and func.parent() == fn_root
    assert kinds(ret.ancestors()) == ["block", "function_definition", "module"]
    assert str(func.field("body").range()) == "(1,4)-(1,12)"


def test_root_has_no_relatives(fn_root):
    assert fn_root.parent() is None
    assert fn_root.next() is None and fn_root.prev() is None
    assert fn_root.ancestors() == []
    assert fn_root.next_all() == [] and fn_root.prev_all() == []


def test_siblings(fn_root):
    first, second, third, fourth, last = fn_root.child(0).children()
    assert first.prev() is None and last.next() is None
    assert second.next() == third and third.prev() == second
    assert kinds(first.next_all()) == ["identifier", "parameters", ":", "block"]
    assert kinds(third.prev_all()) == ["identifier", "def"]
    assert first.prev_all() == [] and last.next_all() == []
    assert fourth.next_all() == [last]


def test_zero_width_sibling_lists_start_from_the_node():
    # The missing closing brace the parser inserts is a zero-width last child.
    obj = QzRoot('{"a": 1', "json").root().child(0)
    brace = obj.children()[-1]
    r = brace.range()
    assert brace.kind() == "}" and r.start == r.end and brace.text() == ""
    assert brace.next_all() == []
    assert kinds(brace.prev_all()) == ["pair", "{"]
    assert brace.prev().kind() == "pair"


def test_leaf_tests():
    stmt = QzRoot("return", "python").root().child(0)
    keyword = stmt.child(0)
    assert kinds([stmt, keyword]) == ["return_statement", "return"]
    # Only an anonymous child: not a leaf, but a named leaf.
    assert not stmt.is_leaf() and stmt.is_named_leaf() and stmt.is_named()
    assert keyword.is_leaf() and keyword.is_named_leaf() and not keyword.is_named()
    assert keyword.children() == [] and keyword.child(0) is None


def test_child_by_index_counts_all_children(fn_root):
    func = fn_root.child(0)
    count = len(func.children())
    assert [func.child(i).kind() for i in range(count)] == kinds(func.children())
    assert func.child(count) is None


def test_fields(fn_root):
    func = fn_root.child(0)
    assert func.field("no_such_field") is None
    assert func.field_children("no_such_field") == []
    assert func.field("condition") is None  # a field of the grammar, absent here
    call = QzRoot("f(a, b)", "python").root().child(0).child(0)
    args = call.field("arguments")
    assert args.field_children("arguments") == []
    assert kinds(call.field_children("function")) == ["identifier"]
    assert call.field("function").field_children("function") == []
    # A field with several children keeps them in order.
    d = QzRoot("class A(B, C): pass", "python").root().child(0)
    assert [n.text() for n in d.field_children("superclasses")] == ["(B, C)"]
    decorated = QzRoot("@a\n@b\ndef f(): pass", "python").root().child(0)
    assert [n.text() for n in decorated.children() if n.kind() == "decorator"] == ["@a", "@b"]


def test_get_root_is_the_same_object(fn_root):
    tree = fn_root.get_root()
    assert fn_root.child(0).field("body").get_root() is tree
    assert tree.root() == fn_root


# ---- positions count characters -------------------------------------------

NON_ASCII = 'é = "中😀"\nb = "x😀é" + c\n\u00e9\u4e2d = 1\n'


@pytest.mark.parametrize(
    "src, lang",
    [(NON_ASCII, "python"), ("x = 'a'\r\ny = '\U0001F600'\n", "python"),
     ('{"k": ["é", "中", "😀"]}', "json"), ("", "python")],
)
def test_every_position_counts_characters(src, lang):
    for node in walk(QzRoot(src, lang).root()):
        r = node.range()
        assert src[r.start.index:r.end.index] == node.text()
        for pos in (r.start, r.end):
            assert pos.line == src.count("\n", 0, pos.index)
            assert pos.column == pos.index - (src.rfind("\n", 0, pos.index) + 1)


def test_positions_after_non_ascii_characters():
    tree = QzRoot(NON_ASCII, "python").root()
    names = {n.text(): n.range() for n in walk(tree) if n.kind() == "identifier"}
    assert repr(names["é"]) == "Range(start=Pos(line=0, col=0, index=0), end=Pos(line=0, col=1, index=1))"
    c = names["c"]
    # Line 1 starts at index 9; "b = \"x😀é\" + " is 12 characters.
    assert (c.start.line, c.start.column, c.start.index) == (1, 12, 21)
    assert (c.end.line, c.end.column, c.end.index) == (1, 13, 22)
    ez = names["é中"]
    assert (ez.start.line, ez.start.column, ez.start.index) == (2, 0, 23)
    assert (ez.end.column, ez.end.index) == (2, 25)
    string = next(n for n in walk(tree) if n.kind() == "string")
    assert str(string.range()) == "(0,4)-(0,8)" and string.text() == '"中😀"'


def test_two_line_example():
    # The c on the second line after an e-acute and a blank.
    root = QzRoot("a\nbé c", "python").root()
    c = next(n for n in walk(root) if n.text() == "c")
    s = c.range().start
    assert (s.line, s.column, s.index) == (1, 3, 5)


def test_carriage_return_ends_its_line():
    root = QzRoot("x = 1\r\nyy = 2", "python").root()
    first = root.child(0)
    assert (first.range().end.line, first.range().end.column) == (0, 5)
    yy = next(n for n in walk(root) if n.text() == "yy")
    assert (yy.range().start.line, yy.range().start.column, yy.range().start.index) == (1, 0, 7)


# ---- identity, hashing and text forms -------------------------------------

def test_nodes_compare_by_tree_node(fn_root):
    body = fn_root.child(0).field("body")
    again = fn_root.child(0).children()[-1]
    assert body is not again and body == again and not (body != again)
    assert hash(body) == hash(again)
    assert body != fn_root and hash(body) != hash(fn_root)
    last_ancestor = body.child(0).ancestors()[-1]
    assert last_ancestor == fn_root and len({last_ancestor, fn_root}) == 1
    twice = set(walk(fn_root)) | set(walk(fn_root.get_root().root()))
    assert len(twice) == len(list(walk(fn_root)))


def test_nodes_of_two_roots_never_equal():
    a = QzRoot(SRC, "python").root()
    b = QzRoot(SRC, "python").root()
    assert a != b
    assert all(x != y for x, y in zip(walk(a), walk(b)))


@pytest.mark.parametrize("other", ["module", 0, None, (0, 0)])
def test_nodes_against_other_values(fn_root, other):
    assert (fn_root == other) is False
    assert (fn_root != other) is True


@pytest.mark.parametrize("op", ["<", "<=", ">", ">="])
def test_nodes_are_not_ordered(fn_root, op):
    with pytest.raises(TypeError):
        eval(f"a {op} b", {"a": fn_root, "b": fn_root})


def test_str_and_repr(fn_root):
    func = fn_root.child(0)
    name = func.field("name")
    assert str(name) == "identifier@(0,4)-(0,5)"
    assert repr(name) == "QzNode(`f`, kind=identifier, range=(0,4)-(0,5))"
    # Ten characters or more: the first five and "...".
    assert repr(func) == "QzNode(`def f...`, kind=function_definition, range=(0,0)-(1,12))"
    assert str(func) == "function_definition@(0,0)-(1,12)"


@pytest.mark.parametrize(
    "text, shown",
    [
        ("abcdefghi", "abcdefghi"),
        ("abcdefghij", "abcde..."),
        ("ééééééééé", "ééééééééé"),
        ("中中中中中中中中中中", "中中中中中..."),
        ("😀😀😀😀😀😀😀😀😀", "😀😀😀😀😀😀😀😀😀"),
    ],
)
def test_repr_shortens_by_characters(text, shown):
    content = QzRoot(f'"{text}"', "json").root().child(0).child(1)
    assert content.kind() == "string_content" and content.text() == text
    assert repr(content).startswith(f"QzNode(`{shown}`, kind=string_content, range=")


def test_repr_keeps_line_breaks_and_column_counts_characters():
    root = QzRoot("é = [\n 1]", "python").root()
    lst = next(n for n in walk(root) if n.kind() == "list")
    assert repr(lst) == "QzNode(`[\n 1]`, kind=list, range=(0,4)-(1,3))"


def test_navigation_gives_new_objects_with_the_same_root(fn_root):
    tree = fn_root.get_root()
    for node in walk(fn_root):
        assert isinstance(node, QzNode)
        assert node.get_root() is tree
    assert fn_root.child(0) is not fn_root.child(0)


def test_deep_nesting():
    depth = 3000
    root = QzRoot("[" * depth + "1" + "]" * depth, "python").root()
    node = root
    while node.is_named() and not node.is_named_leaf():
        node = next(c for c in node.children() if c.is_named())
    assert node.kind() == "integer"
    ancestors = node.ancestors()
    assert len(ancestors) == depth + 2  # the lists, the statement and the module
    assert ancestors[-1] == root and ancestors[0] == node.parent()
    assert node.range().start.column == depth
