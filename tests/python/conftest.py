"""Shared helpers for the tests of the tembic_py module.

The module is imported as installed (``pip install .``) or from a build
directory put on PYTHONPATH; nothing here assumes where it was built.
"""

import pytest

import tembic_py


def walk(node):
    """Every node of the subtree, in pre-order, without recursion."""
    stack = [node]
    while stack:
        n = stack.pop()
        yield n
        stack.extend(reversed(n.children()))


def check_raises(call, exc_type, message, note=None):
    """Runs `call` and checks the exception's exact class, text and notes."""
    with pytest.raises(BaseException) as info:
        call()
    err = info.value
    assert type(err) is exc_type, f"{type(err).__name__}: {err}"
    assert str(err) == message
    assert getattr(err, "__notes__", []) == ([note] if note else [])


@pytest.fixture
def fn_root():
    """The root of a small Python function."""
    return tembic_py.QzRoot("def f(x):\n    return x", "python").root()
