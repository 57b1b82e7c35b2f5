"""The module frame: registration order, class shape, text signatures and
the fault exception."""

import ctypes
import inspect

import pytest

import tembic_py
from conftest import check_raises

SYNTAX_TREE_CLASSES = ["QzRoot", "QzNode", "Range", "Pos", "Edit"]

# Every name of the module in registration order; names not registered yet
# are left out of __all__ without moving the others.
REGISTRATION_ORDER = SYNTAX_TREE_CLASSES + [
    "register_dynamic_language", "NodeInfo", "BuildReport", "Index",
    "index_build", "index_build_report", "index_search", "index_graph", "index_node",
    "build", "build_report", "search", "search_many", "node", "graph", "search_ranked", "tune",
    "install", "enable", "semantic_install", "semantic_enable", "semantic_disable",
    "index_search_ranked", "index_tune",
]


def test_module_imports_as_extension():
    assert tembic_py.__name__ == "tembic_py"
    assert tembic_py.__spec__ is not None


def test_all_lists_registered_names_in_order():
    # The syntax-tree classes come first; the index functions follow them.
    assert tembic_py.__all__[:5] == SYNTAX_TREE_CLASSES
    for name in tembic_py.__all__:
        assert hasattr(tembic_py, name)
    assert len(set(tembic_py.__all__)) == len(tembic_py.__all__)
    assert set(tembic_py.__all__) <= set(REGISTRATION_ORDER)
    assert tembic_py.__all__ == [n for n in REGISTRATION_ORDER if n in tembic_py.__all__]
    for name in ["register_dynamic_language", "NodeInfo", "BuildReport", "index_build",
                 "index_build_report", "index_search", "index_graph", "index_node", "index_search_ranked",
                 "index_tune"]:
        assert name in tembic_py.__all__


def test_module_doc():
    assert tembic_py.__doc__ == "A Python module implemented in native code."


@pytest.mark.parametrize("name", SYNTAX_TREE_CLASSES)
def test_classes_live_in_builtins_and_refuse_subclasses(name):
    cls = getattr(tembic_py, name)
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", ["QzNode", "Range", "Pos", "Edit", "Index"])
def test_classes_without_constructor(name):
    cls = getattr(tembic_py, name)
    check_raises(cls, TypeError, f"cannot create 'builtins.{name}' instances")
    check_raises(lambda: cls(1, k=2), TypeError, f"cannot create 'builtins.{name}' instances")


@pytest.mark.parametrize(
    "target, signature",
    [
        (tembic_py.QzRoot, "(src, lang)"),
        (tembic_py.QzRoot.root, "(self, /)"),
        (tembic_py.QzRoot.filename, "(self, /)"),
        (tembic_py.QzNode.range, "(self, /)"),
        (tembic_py.QzNode.field, "(self, /, name)"),
        (tembic_py.QzNode.field_children, "(self, /, name)"),
        (tembic_py.QzNode.child, "(self, /, nth)"),
        (tembic_py.QzNode.prev_all, "(self, /)"),
    ],
)
def test_text_signatures(target, signature):
    assert str(inspect.signature(target)) == signature


def test_class_docs():
    # QzRoot's documentation is its signature alone; the others have none.
    assert tembic_py.QzRoot.__text_signature__ == "(src, lang)"
    for name in ["QzNode", "Range", "Pos", "Edit"]:
        assert getattr(tembic_py, name).__doc__ is None


def test_qznode_method_order():
    names = [n for n in vars(tembic_py.QzNode) if not n.startswith("_")]
    navigation = ["range", "is_leaf", "is_named", "is_named_leaf", "kind", "text", "get_root",
                  "field", "field_children", "parent", "child", "ancestors", "children",
                  "next", "next_all", "prev", "prev_all"]
    assert [n for n in names if n in navigation] == navigation


def _richcompare_slot(cls):
    get_slot = ctypes.pythonapi.PyType_GetSlot
    get_slot.restype = ctypes.c_void_p
    get_slot.argtypes = [ctypes.py_object, ctypes.c_int]
    py_tp_richcompare = 67
    proto = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_int)
    return proto(get_slot(cls, py_tp_richcompare))


@pytest.mark.parametrize("which", ["node", "range", "pos"])
def test_native_fault_is_a_base_exception_and_leaves_interpreter_running(fn_root, which):
    # An operator code Python never passes drives the comparison slot into
    # its internal-error path: the fault exception, not a crash.
    obj = {"node": fn_root, "range": fn_root.range(), "pos": fn_root.range().start}[which]
    compare = _richcompare_slot(type(obj))
    caught_by_exception = False
    try:
        compare(obj, obj, 6)
    except Exception:
        caught_by_exception = True
    except BaseException as err:  # noqa: B036 - the point of the test
        assert str(err) == "invalid compareop"
        assert not issubclass(type(err), Exception)
    else:
        pytest.fail("no exception")
    assert not caught_by_exception
    # The interpreter and the object are unharmed.
    assert compare(obj, obj, 2) is True
