"""Argument reading: wrong types and wrong counts raise the exact class and
message, with the note naming the parameter for conversion failures."""

import asyncio
import os
import pathlib

import pytest

import tembic_py
from tembic_py import QzRoot
from conftest import check_raises, write_dated_tree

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


# ---- path arguments -----------------------------------------------------------


class StrPath:
    """An os.PathLike of str that is no pathlib object."""

    def __init__(self, path):
        self.path = str(path)

    def __fspath__(self):
        return self.path


class BytesPath(StrPath):
    def __fspath__(self):
        return os.fsencode(self.path)


@pytest.fixture(scope="module")
def small_index(tmp_path_factory):
    base = tmp_path_factory.mktemp("paths")
    write_dated_tree(base / "tree", {"a.py": "def helper():\n    pass\n\n\ndef run():\n    helper()\n"})
    tembic_py.index_build(str(base / "tree"), str(base / "index"))
    return base / "tree", base / "index"


def awaited(call):
    """Makes the awaitable call inside a running loop and awaits it."""
    async def main():
        return await asyncio.wait_for(call(), 60)

    return asyncio.run(main())


# (name, call with the tree's and the index's path)
PATH_CALLS = [
    ("index_build", lambda tree, index: tembic_py.index_build(tree)),
    ("index_build_report", lambda tree, index: tembic_py.index_build_report(tree, index).reused),
    ("index_search", lambda tree, index: tembic_py.index_search(index, "helper", explain=True)),
    ("index_search_ranked", lambda tree, index: tembic_py.index_search_ranked(index, "helper")),
    ("index_node", lambda tree, index: tembic_py.index_node(index, 1).name),
    ("index_graph", lambda tree, index: tembic_py.index_graph(index, "callers", "helper")),
    ("index_tune", lambda tree, index: tembic_py.index_tune(index, [("helper", "helper")])),
    ("Index.open", lambda tree, index: tembic_py.Index.open(index).nodes("helper")),
    ("build", lambda tree, index: awaited(lambda: tembic_py.build(tree, index))),
    ("build_report", lambda tree, index: awaited(lambda: tembic_py.build_report(tree, index)).reused),
    ("search", lambda tree, index: awaited(lambda: tembic_py.search(index, "helper"))),
    ("search_many", lambda tree, index: awaited(lambda: tembic_py.search_many(index, ["helper", "run"]))),
    ("node", lambda tree, index: awaited(lambda: tembic_py.node(index, 1)).name),
    ("graph", lambda tree, index: awaited(lambda: tembic_py.graph(index, "callers", "helper"))),
    ("search_ranked", lambda tree, index: awaited(lambda: tembic_py.search_ranked(index, "helper"))),
    ("tune", lambda tree, index: awaited(lambda: tembic_py.tune(index, [("helper", "helper")]))),
]


@pytest.mark.parametrize("call", [c[1] for c in PATH_CALLS], ids=[c[0] for c in PATH_CALLS])
def test_path_arguments_take_str_and_os_pathlike(small_index, call):
    tree, index = small_index
    call(str(tree), str(index))  # a build's first call indexes; every later one finds the index current
    by_text = call(str(tree), str(index))
    assert by_text
    assert call(tree, index) == by_text
    assert call(StrPath(tree), StrPath(index)) == by_text


@pytest.mark.parametrize("call", [c[1] for c in PATH_CALLS], ids=[c[0] for c in PATH_CALLS])
def test_bytes_paths_are_refused(small_index, call):
    tree, index = small_index
    for wrap, message in [
        (bytes, "'bytes' object is not an instance of 'str' or 'os.PathLike[str]'"),
        (BytesPath, "'BytesPath' object is an os.PathLike of bytes, not of str"),
    ]:
        with pytest.raises(TypeError) as info:
            call(wrap(tree), wrap(index))
        assert str(info.value) == message
        assert len(info.value.__notes__) == 1 and info.value.__notes__[0].startswith("while processing '")


def test_the_encoder_root_takes_a_path_like(tmp_path):
    for root in (str(tmp_path), tmp_path, StrPath(tmp_path)):
        check_raises(lambda: tembic_py.semantic_install("semantic-f32", root=root), RuntimeError,
                     "the encoder weights are not pinned: this build carries no model hub host")
    check_raises(lambda: tembic_py.semantic_install("semantic-f32", root=BytesPath(tmp_path)), TypeError,
                 "'BytesPath' object is an os.PathLike of bytes, not of str", "while processing 'root'")


@pytest.mark.parametrize("wrap", [str, StrPath])
def test_a_nul_in_a_path_like_is_refused(small_index, wrap):
    _, index = small_index
    check_raises(lambda: tembic_py.index_search(wrap(f"{index}\0x"), "helper"), ValueError,
                 "embedded null character", "while processing 'index_dir'")
