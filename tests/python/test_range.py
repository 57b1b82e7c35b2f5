"""Range, Pos and Edit: value semantics, text forms and hashing."""

import struct
import subprocess
import sys

import pytest

from tembic_py import Edit, Pos, QzRoot
from conftest import check_raises, walk


@pytest.fixture
def span():
    """The range of `bé` on the second line of a two-line text."""
    root = QzRoot("é = 1\nx = bé", "python").root()
    node = next(n for n in walk(root) if n.text() == "bé")
    return node


def test_pos_and_range_fields(span):
    r = span.range()
    assert (r.start.line, r.start.column, r.start.index) == (1, 4, 10)
    assert (r.end.line, r.end.column, r.end.index) == (1, 6, 12)
    assert str(r.start) == "(1,4)" and repr(r.start) == "Pos(line=1, col=4, index=10)"
    assert str(r) == "(1,4)-(1,6)"
    assert repr(r) == "Range(start=Pos(line=1, col=4, index=10), end=Pos(line=1, col=6, index=12))"


def test_each_read_gives_a_new_equal_object(span):
    r1, r2 = span.range(), span.range()
    assert r1 is not r2 and r1 == r2 and hash(r1) == hash(r2)
    assert r1.start is not r1.start and r1.start == r1.start
    assert hash(r1.start) == hash(r2.start)
    assert r1.start != r1.end and r1 != span.parent().range()


@pytest.mark.parametrize("other", [(1, 4, 10), 10, "(1,4)", None])
def test_pos_against_other_values(span, other):
    pos = span.range().start
    assert (pos == other) is False and (pos != other) is True


def test_pos_is_never_equal_to_a_range(span):
    r = QzRoot("", "python").root().range()
    assert r.start != r and r != r.start


@pytest.mark.parametrize("op", ["<", "<=", ">", ">="])
def test_no_ordering(span, op):
    r = span.range()
    for a, b in [(r.start, r.end), (r, r)]:
        with pytest.raises(TypeError):
            eval(f"a {op} b", {"a": a, "b": b})


def test_values_are_read_only(span):
    r = span.range()
    for obj, attr in [(r, "start"), (r, "end"), (r.start, "line"), (r.start, "column"), (r.start, "index")]:
        with pytest.raises(AttributeError):
            setattr(obj, attr, 0)
        with pytest.raises(AttributeError):
            delattr(obj, attr)


def test_attribute_docs():
    assert Pos.line.__doc__ == "line number starting from 0"
    assert Pos.column.__doc__ == "column number starting from 0"
    assert Pos.index.__doc__ == "char offset of the position"
    from tembic_py import Range

    assert Range.start.__doc__ == "starting position of the range"
    assert Range.end.__doc__ == "ending position of the range"
    assert Edit.start_pos.__doc__ == "The start position of the edit in character"
    assert Edit.end_pos.__doc__ == "The end position of the edit in character"
    assert Edit.inserted_text.__doc__ == "The text to be inserted"


def _reference_hashes(rows):
    """SipHash-1-3 with a zero key over little-endian u64s: CPython's own bytes
    hash with hash randomisation off computes exactly that."""
    code = "import struct,sys\nfor r in sys.argv[1:]:\n" \
           "    v=[int(x) for x in r.split(',')]\n" \
           "    print(hash(struct.pack('<%dQ' % len(v), *v)))"
    args = [",".join(str(v) for v in row) for row in rows]
    out = subprocess.run([sys.executable, "-c", code, *args], env={"PYTHONHASHSEED": "0"},
                         capture_output=True, text=True, check=True).stdout
    return [int(line) for line in out.split()]


def test_hashes_are_siphash13_of_the_numbers():
    root = QzRoot("é中😀 = 1\n  b = 2", "python").root()
    nodes = list(walk(root))
    positions = [p for n in nodes for p in (n.range().start, n.range().end)]
    ranges = [n.range() for n in nodes]
    rows = [(p.line, p.column, p.index) for p in positions]
    rows += [(r.start.line, r.start.column, r.start.index, r.end.line, r.end.column, r.end.index)
             for r in ranges]
    assert [hash(p) for p in positions] + [hash(r) for r in ranges] == _reference_hashes(rows)


def test_hash_is_stable_across_processes(span):
    code = ("import tembic_py as t\nr=t.QzRoot('é = 1\\nx = bé','python').root()\n"
            "n=r.child(1).child(0).child(2)\nprint(hash(n.range()), hash(n.range().start))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    r = span.range()
    assert out.stdout.split() == [str(hash(r)), str(hash(r.start))]


# ---- Edit ------------------------------------------------------------------
# Edits are made only by QzNode.replace.


@pytest.fixture
def edit():
    return QzRoot("x = é", "python").root().child(0).replace("y")


def test_edit_fields_are_assignable(edit):
    edit.start_pos = 3
    edit.end_pos = 2**64 - 1
    edit.inserted_text = "中😀"
    assert (edit.start_pos, edit.end_pos, edit.inserted_text) == (3, 2**64 - 1, "中😀")
    assert edit == edit and edit != QzRoot("x", "python").root().replace("y")


@pytest.mark.parametrize(
    "attr, value, exc_type, message",
    [
        ("start_pos", -1, OverflowError, "can't convert negative int to unsigned"),
        ("end_pos", 2**64, OverflowError, "int too big to convert"),
        ("start_pos", 1.5, TypeError, "'float' object cannot be interpreted as an integer"),
        ("inserted_text", b"x", TypeError, "'bytes' object is not an instance of 'str'"),
        ("inserted_text", None, TypeError, "'None' is not an instance of 'str'"),
    ],
)
def test_edit_bad_values_keep_the_old_one(edit, attr, value, exc_type, message):
    before = getattr(edit, attr)
    check_raises(lambda: setattr(edit, attr, value), exc_type, message, f"while processing '{attr}'")
    assert getattr(edit, attr) == before


@pytest.mark.parametrize("attr", ["start_pos", "end_pos", "inserted_text"])
def test_edit_attributes_cannot_be_deleted(edit, attr):
    check_raises(lambda: delattr(edit, attr), AttributeError, "property has no deleter")


def test_edit_reentrant_read_during_write(edit):
    class Sneaky:
        def __index__(self):
            return edit.end_pos  # reads the edit while it is being written

    check_raises(lambda: setattr(edit, "start_pos", Sneaky()), RuntimeError,
                 "Already mutably borrowed", "while processing 'start_pos'")
    assert edit.start_pos == edit.start_pos  # the flag is clear again
