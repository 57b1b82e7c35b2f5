"""Shared helpers for the tests of the tembic_py module.

The module is imported as installed (``pip install .``) or from a build
directory put on PYTHONPATH; nothing here assumes where it was built.
"""

import ctypes
import importlib
import math
import os
import time

import pytest

import tembic_py

# The module under test was built with AddressSanitizer: its runtime is mapped
# into this interpreter (tools/run_sanitized_python.sh preloads it).
SANITIZED = "libasan" in open("/proc/self/maps", encoding="utf-8").read()

if SANITIZED:
    # numpy keeps objects made while it is imported until the process exits,
    # and their stacks end in the interpreter's allocator, which no
    # suppression may name without hiding the module's own leaks: the leak
    # check leaves alone what this thread allocates while importing it.
    _lsan = ctypes.CDLL(None)
    _lsan.__lsan_disable()
    try:
        importlib.import_module("numpy")
    finally:
        _lsan.__lsan_enable()


def memory_cap_line(env, limit):
    """The line a child interpreter runs first to hold its memory to `limit`
    bytes, with `env` set for it. The address sanitizer reserves terabytes of
    address space for its shadow memory, which an address-space limit forbids:
    under it the cap is its allocator's own."""
    if SANITIZED:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + f":malloc_limit_mb={limit >> 20}:allocator_may_return_null=1"
        return ""
    return f"resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))"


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


def shape(value):
    """A form of `value` whose equality also checks key order, container
    types (tuple, list, dict) and scalar types (bool apart from int)."""
    if isinstance(value, dict):
        return ("dict", [(k, shape(v)) for k, v in value.items()])
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [shape(v) for v in value])
    if isinstance(value, float) and math.isnan(value):
        return ("float", "nan")
    return (type(value).__name__, value)


def sweep_record_failures(call):
    """Runs `call` with the first, then the second, ... creation of a result
    record's objects failing, until it completes: each failed run must raise
    the conversion's MemoryError text. Gives the complete run's result and how
    many runs failed; leaves the failure point disarmed."""
    n = 0
    try:
        while True:
            tembic_py._fail_record_object_after(n)
            try:
                result = call()
            except RuntimeError as err:
                assert str(err) == "serialize record: MemoryError", (n, str(err))
                n += 1
                continue
            return result, n
    finally:
        tembic_py._fail_record_object_after(-1)


def read_terminal(master):
    """What was written to a pseudo-terminal once every writer has closed its
    other side: read from the `master` descriptor to the end (Linux reports it
    as an OSError, EIO) and decoded; closes `master`."""
    chunks = []
    while True:
        try:
            data = os.read(master, 65536)
        except OSError:
            break
        if not data:
            break
        chunks.append(data)
    os.close(master)
    return b"".join(chunks).decode(errors="replace")


@pytest.fixture
def fn_root():
    """The root of a small Python function."""
    return tembic_py.QzRoot("def f(x):\n    return x", "python").root()


def write_dated_tree(root, files, age=3600):
    """Writes `files` (relative path -> text) under `root`, dated `age` seconds
    in the past so that no entry is within the racy window of the manifest a
    build writes."""
    past = time.time() - age
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        os.utime(path, (past, past))


def handler_tree(files, defs):
    """`files` Python modules mod<f>.py (relative path -> text) of `defs` small
    functions handle_request_<f>_<i> each: many nodes that share the words of
    their names."""
    return {f"mod{f}.py": "".join(f"def handle_request_{f}_{i}(value):\n    return value + {i}\n\n"
                                  for i in range(defs)) for f in range(files)}


def build_dated_index(tmp_path_factory, name, files):
    """`files` written as `<tmp>/src` by write_dated_tree and indexed into
    `<tmp>/index`; gives the index directory."""
    root = tmp_path_factory.mktemp(name)
    write_dated_tree(root / "src", files)
    out = str(root / "index")
    tembic_py.index_build(str(root / "src"), out)
    return out
