import tembic_py


def test_module_imports_as_extension():
    assert tembic_py.__name__ == "tembic_py"
    assert tembic_py.__spec__ is not None
