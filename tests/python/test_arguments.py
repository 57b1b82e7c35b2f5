"""Argument reading: wrong types and wrong counts raise the exact class and
message, with the note naming the parameter for conversion failures."""

import pathlib

import pytest

from tembic_py import QzRoot
from conftest import check_raises

NODE = QzRoot("f(a, b)", "python").root()


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BadIndex:
    def __index__(self):
        raise LookupError("no index")


CASES = [
    # (call, exception, message, note)
    (lambda: QzRoot(), TypeError,
     "QzRoot.__new__() missing 2 required positional arguments: 'src' and 'lang'", None),
    (lambda: QzRoot("x"), TypeError,
     "QzRoot.__new__() missing 1 required positional argument: 'lang'", None),
    (lambda: QzRoot(lang="python"), TypeError,
     "QzRoot.__new__() missing 1 required positional argument: 'src'", None),
    (lambda: QzRoot("x", "python", "y"), TypeError,
     "QzRoot.__new__() takes 2 positional arguments but 3 were given", None),
    (lambda: QzRoot("x", "python", src="y"), TypeError,
     "QzRoot.__new__() got multiple values for argument 'src'", None),
    (lambda: QzRoot("x", "python", flavour="y"), TypeError,
     "QzRoot.__new__() got an unexpected keyword argument 'flavour'", None),
    (lambda: QzRoot(1, "python"), TypeError,
     "'int' object is not an instance of 'str'", "while processing 'src'"),
    (lambda: QzRoot(None, "python"), TypeError,
     "'None' is not an instance of 'str'", "while processing 'src'"),
    (lambda: QzRoot(pathlib.PurePosixPath("a.py"), "python"), TypeError,
     "'PurePosixPath' object is not an instance of 'str'", "while processing 'src'"),
    (lambda: QzRoot(b"x", "python"), TypeError,
     "'bytes' object is not an instance of 'str'", "while processing 'src'"),
    (lambda: QzRoot("x", 3.5), TypeError,
     "'float' object is not an instance of 'str'", "while processing 'lang'"),
    # src is converted before lang.
    (lambda: QzRoot(1, 2), TypeError,
     "'int' object is not an instance of 'str'", "while processing 'src'"),
    (lambda: QzRoot("\ud800", "python"), UnicodeEncodeError,
     "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed",
     "while processing 'src'"),
    (lambda: NODE.field(), TypeError,
     "QzNode.field() missing 1 required positional argument: 'name'", None),
    (lambda: NODE.field("a", "b"), TypeError,
     "QzNode.field() takes 1 positional arguments but 2 were given", None),
    (lambda: NODE.field(nam="body"), TypeError,
     "QzNode.field() got an unexpected keyword argument 'nam'", None),
    (lambda: NODE.field(["body"]), TypeError,
     "'list' object is not an instance of 'str'", "while processing 'name'"),
    (lambda: NODE.field_children(None), TypeError,
     "'None' is not an instance of 'str'", "while processing 'name'"),
    (lambda: NODE.field_children("x", name="y"), TypeError,
     "QzNode.field_children() got multiple values for argument 'name'", None),
    (lambda: NODE.child(), TypeError,
     "QzNode.child() missing 1 required positional argument: 'nth'", None),
    (lambda: NODE.child(-1), OverflowError,
     "can't convert negative int to unsigned", "while processing 'nth'"),
    (lambda: NODE.child(2**64), OverflowError, "int too big to convert", "while processing 'nth'"),
    (lambda: NODE.child(1.0), TypeError,
     "'float' object cannot be interpreted as an integer", "while processing 'nth'"),
    (lambda: NODE.child("0"), TypeError,
     "'str' object cannot be interpreted as an integer", "while processing 'nth'"),
    (lambda: NODE.child(BadIndex()), LookupError, "no index", "while processing 'nth'"),
    (lambda: NODE.kind(1), TypeError, "QzNode.kind() takes no arguments (1 given)", None),
]


@pytest.mark.parametrize("call, exc_type, message, note", CASES)
def test_argument_errors(call, exc_type, message, note):
    check_raises(call, exc_type, message, note)


def test_arguments_by_keyword_and_index_objects():
    stmt = NODE.child(nth=0)
    assert stmt.kind() == "expression_statement"
    call = stmt.child(Index(0))
    assert call.field(name="function").text() == "f"
    assert [n.text() for n in call.field_children(name="arguments")] == ["(a, b)"]
    assert QzRoot(lang="python", src="y = 2").root().text() == "y = 2"
    assert stmt.child(True) is None  # a bool is an int: index 1 is past the only child
    assert NODE.child(2**64 - 1) is None
