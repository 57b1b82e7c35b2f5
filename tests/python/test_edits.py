"""Rewriting: QzNode.replace makes Edits, QzNode.commit_edits splices them."""

import pytest

from conftest import check_raises, walk
from tembic_py import Edit, QzRoot

SOURCE = "x = f(a, b)\ny = g(c)\n"


@pytest.fixture
def root():
    return QzRoot(SOURCE, "python").root()


def named(root, text):
    return next(n for n in walk(root) if n.text() == text and n.is_named())


def make_edit(root, start, end, text):
    e = root.replace(text)
    e.start_pos, e.end_pos = start, end
    return e


# ---- replace ----------------------------------------------------------------


def test_replace_covers_the_node_in_characters():
    ascii_root = QzRoot("x = abc", "python").root()
    e = named(ascii_root, "abc").replace("z")
    assert (e.start_pos, e.end_pos, e.inserted_text) == (4, 7, "z")
    wide = QzRoot("é = abc", "python").root()  # one two-byte character before
    e = named(wide, "abc").replace("z")
    assert (e.start_pos, e.end_pos) == (4, 7)
    r = named(wide, "abc").range()
    assert (e.start_pos, e.end_pos) == (r.start.index, r.end.index)


def test_replace_changes_nothing(root):
    call = named(root, "f(a, b)")
    call.replace("zzz")
    assert call.text() == "f(a, b)" and root.text() == SOURCE


def test_replace_needs_a_str(root):
    check_raises(lambda: root.replace(1), TypeError, "'int' object is not an instance of 'str'",
                 "while processing 'text'")
    check_raises(lambda: root.replace(), TypeError, "QzNode.replace() missing 1 required positional argument: 'text'")
    assert root.replace(text="t").inserted_text == "t"


# ---- commit_edits -------------------------------------------------------------


def test_committing_a_nodes_own_edit_gives_its_text(root):
    call = named(root, "f(a, b)")
    assert call.commit_edits([call.replace("new")]) == "new"


@pytest.mark.parametrize("order", [1, -1])
def test_order_of_the_sequence_does_not_matter_for_disjoint_edits(root, order):
    edits = [named(root, "f(a, b)").replace("F()"), named(root, "c").replace("C")]
    assert root.commit_edits(edits[::order]) == "x = F()\ny = g(C)\n"


def test_the_first_of_two_edits_at_one_place_wins(root):
    a = named(root, "a")
    assert root.commit_edits([a.replace("1"), a.replace("2")]) == "x = f(1, b)\ny = g(c)\n"


def test_parent_and_child_edits(root):
    call, func = named(root, "f(a, b)"), named(root, "f")
    parent, child = call.replace("P"), func.replace("C")
    assert root.commit_edits([parent, child]) == "x = P\ny = g(c)\n"
    assert root.commit_edits([child, parent]) == "x = C(a, b)\ny = g(c)\n"
    inner = named(root, "b").replace("B")  # starts inside the parent's stretch
    assert root.commit_edits([inner, parent]) == "x = P\ny = g(c)\n"


def test_insertions(root):
    a = named(root, "a")
    at = a.range().start.index
    insert = make_edit(root, at, at, "0, ")
    assert root.commit_edits([insert, a.replace("A")]) == "x = f(0, A, b)\ny = g(c)\n"
    call = named(root, "f(a, b)")
    end = call.range().end.index
    assert call.commit_edits([make_edit(root, end, end, ".x")]) == "f(a, b).x"


@pytest.mark.parametrize("empty", [[], ()])
def test_no_edits_give_the_node_text(root, empty):
    assert root.commit_edits(empty) == SOURCE
    assert named(root, "g(c)").commit_edits(empty) == "g(c)"


def test_edits_after_non_ascii_text():
    root = QzRoot("s = 'é中😀'\nt = u\n", "python").root()
    edit = named(root, "u").replace("v→w")
    assert root.commit_edits([edit]) == "s = 'é中😀'\nt = v→w\n"
    string = named(root, "'é中😀'")
    inner = make_edit(root, string.range().start.index + 2, string.range().start.index + 3, "Z")
    assert string.commit_edits([inner]) == "'éZ😀'"


def test_committing_twice_keeps_the_edits(root):
    edits = [named(root, "a").replace("1"), named(root, "c").replace("3")]
    fields = [(e.start_pos, e.end_pos, e.inserted_text) for e in edits]
    assert root.commit_edits(edits) == root.commit_edits(tuple(edits)) == "x = f(1, b)\ny = g(3)\n"
    assert [(e.start_pos, e.end_pos, e.inserted_text) for e in edits] == fields


def test_offsets_are_read_in_the_committing_root(root):
    other = QzRoot("zz", "python").root()
    edit = other.replace("Q")  # characters 0 to 2
    assert root.commit_edits([edit]) == "Q= f(a, b)\ny = g(c)\n"


def test_edit_objects_cannot_be_built_from_python():
    check_raises(lambda: Edit(), TypeError, "cannot create 'builtins.Edit' instances")


def gen(root):
    yield root.replace("x")


@pytest.mark.parametrize("value, message", [
    ("abc", "Can't extract `str` to `Vec`"),
    (None, "'None' is not an instance of 'Sequence'"),
    (5, "'int' object is not an instance of 'Sequence'"),
    ({}, "'dict' object is not an instance of 'Sequence'"),
    ([1], "'int' object is not an instance of 'Edit'"),
    ([None], "'None' is not an instance of 'Edit'"),
    (["e"], "'str' object is not an instance of 'Edit'"),
])
def test_edits_must_be_a_sequence_of_edits(root, value, message):
    check_raises(lambda: root.commit_edits(value), TypeError, message, "while processing 'edits'")


def test_a_generator_is_not_a_sequence(root):
    check_raises(lambda: root.commit_edits(gen(root)), TypeError,
                 "'generator' object is not an instance of 'Sequence'", "while processing 'edits'")


def test_an_error_while_iterating_propagates(root):
    class Broken(list):
        def __iter__(self):
            raise ZeroDivisionError("boom")

    check_raises(lambda: root.commit_edits(Broken()), ZeroDivisionError, "boom", "while processing 'edits'")


# ---- edits that cannot be placed ------------------------------------------------

OUTSIDE = "edit from {} to {} lies outside the node's text, which spans characters {} to {}"
BACKWARDS = "edit ends before it starts: end_pos {} is less than start_pos {}"


def test_an_edit_of_the_parent_cannot_be_committed_on_a_child(root):
    call, args = named(root, "f(a, b)"), named(root, "(a, b)")
    check_raises(lambda: args.commit_edits([call.replace("P")]), ValueError, OUTSIDE.format(4, 11, 5, 11))


@pytest.mark.parametrize("start, end, message", [
    (5, 2, BACKWARDS.format(2, 5)),
    (3, 3 - 1, BACKWARDS.format(2, 3)),
    (2**64 - 1, 0, BACKWARDS.format(0, 2**64 - 1)),
    (0, 22, OUTSIDE.format(0, 22, 0, 21)),
    (22, 22, OUTSIDE.format(22, 22, 0, 21)),
    (2**64 - 1, 2**64 - 1, OUTSIDE.format(2**64 - 1, 2**64 - 1, 0, 21)),
    (2**63, 2**64 - 1, OUTSIDE.format(2**63, 2**64 - 1, 0, 21)),
])
def test_bad_offsets_are_refused(root, start, end, message):
    assert root.commit_edits([make_edit(root, 21, 21, "!")]) == SOURCE + "!"
    good = named(root, "a").replace("A")
    check_raises(lambda: root.commit_edits([good, make_edit(root, start, end, "X")]), ValueError, message)


def test_bad_offsets_after_multibyte_text_are_refused():
    root = QzRoot("é中😀", "python").root()
    assert root.commit_edits([make_edit(root, 3, 3, "!")]) == "é中😀!"
    check_raises(lambda: root.commit_edits([make_edit(root, 3, 4, "!")]), ValueError, OUTSIDE.format(3, 4, 0, 3))
