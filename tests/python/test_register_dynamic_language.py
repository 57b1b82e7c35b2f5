"""register_dynamic_language: reading the argument, and registering grammars
from a shared library.

The registry is filled once per process, so every call that may register runs
in a child interpreter. The test grammar library (the JSON grammar under the
entry names tree_sitter_mylang and tree_sitter_jsonish, plus records that
claim ABI 12 and 16) is taken from TEMBIC_TEST_GRAMMAR_LIB, or compiled from
tests/native/data/test_grammar.c and the pinned JSON grammar in the
dependency cache; without either, those tests are skipped.
"""

import glob
import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import tembic_py
from conftest import check_raises

REPO = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def grammar_lib(tmp_path_factory):
    given = os.environ.get("TEMBIC_TEST_GRAMMAR_LIB")
    if given:
        return given
    cache = os.environ.get("TEMBIC_DEPS_CACHE", os.path.expanduser("~/.cache/tembic-deps"))
    parsers = sorted(glob.glob(os.path.join(cache, "src", "npm-tree-sitter-json-*", "src", "parser.c")))
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not parsers or compiler is None:
        pytest.skip("no test grammar library: set TEMBIC_TEST_GRAMMAR_LIB or build the dependency cache")
    out = tmp_path_factory.mktemp("grammar") / "libtest_grammar.so"
    parser = pathlib.Path(parsers[-1])
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-w", "-I", str(parser.parent), "-o", str(out),
                    str(REPO / "tests/native/data/test_grammar.c"), str(parser)], check=True)
    return str(out)


def run_child(code, cwd=None):
    """Runs `code` in a fresh interpreter that imports this tembic_py; returns
    what it printed as JSON."""
    env = dict(os.environ)
    module_dir = os.path.dirname(tembic_py.__file__)
    env["PYTHONPATH"] = os.pathsep.join([module_dir, env.get("PYTHONPATH", "")])
    prelude = textwrap.dedent("""\
        import json, sys, tembic_py
        def attempt(call):
            try:
                call()
                return None
            except BaseException as e:
                return [type(e).__name__, str(e)]
        """)
    done = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], env=env, cwd=cwd,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def record(lib, **extra):
    return {"library_path": lib, "extensions": ["x"], **extra}


# ---- reading the argument (nothing is registered) ---------------------------


def read(value):
    return json.loads(tembic_py._de_read(value, "registration"))


def expect(path="lib.so", extensions=("x",), symbol=None, meta=None, expando=None):
    return {"library_path": path, "extensions": list(extensions), "language_symbol": symbol,
            "meta_var_char": meta, "expando_char": expando}


READS = [
    ({"l": {"library_path": "lib.so", "extensions": ["x"]}}, [["l", expect()]]),
    ({"l": {"library_path": "lib.so", "extensions": ["x"], "meta_var_char": "µ"}},
     [["l", expect(meta=ord("µ"))]]),
    ({"l": {"library_path": "lib.so", "extensions": ["x"], "expando_char": "\U0001F600"}},
     [["l", expect(expando=0x1F600)]]),
    ({"l": {"library_path": "lib.so", "extensions": ["x"], "language_symbol": None, "meta_var_char": None,
            "expando_char": None}}, [["l", expect()]]),
    ({"l": {"library_path": "lib.so", "extensions": ["x"], "language_symbol": "sym"}},
     [["l", expect(symbol="sym")]]),
    ({"l": {"library_path": "lib.so", "extensions": ("a", "b")}}, [["l", expect(extensions="ab")]]),
    ({"l": {"library_path": "lib.so", "extensions": {"a"}}}, [["l", expect(extensions="a")]]),
    ({"l": {"library_path": "lib.so", "extensions": []}}, [["l", expect(extensions=())]]),
    ({"l": {"library_path": b"lib.so", "extensions": ["x"]}}, [["l", expect()]]),
    ({"l": {"library_path": {"x86_64-unknown-linux-gnu": "a.so", "other": b"b.so"}, "extensions": ["x"]}},
     [["l", expect(path={"x86_64-unknown-linux-gnu": "a.so", "other": "b.so"})]]),
    ({"l": {"library_path": {}, "extensions": ["x"]}}, [["l", expect(path={})]]),
    ({"l": {"library_path": "lib.so", "extensions": ["x"], "meta_var_chars": "%", "comment": object()}},
     [["l", expect()]]),
    ({"b": {"library_path": "b.so", "extensions": ["b"]}, "a": {"library_path": "a.so", "extensions": ["a"]}},
     [["b", expect("b.so", "b")], ["a", expect("a.so", "a")]]),
    ({}, []),
]

READ_FAILURES = [
    ({"l": {}}, Exception, "missing field `library_path`"),
    ({"l": {"extensions": ["x"]}}, Exception, "missing field `library_path`"),
    ({"l": {"library_path": "lib.so"}}, Exception, "missing field `extensions`"),
    ({1: {}}, TypeError, "unexpected type: 'int' object is not an instance of 'str'"),
    ({"l": []}, TypeError, "unexpected type: 'list' object is not an instance of 'Mapping'"),
    ({"l": {1: "x"}}, TypeError, "dict keys must have type str"),
    ({"l": {"library_path": 1, "extensions": ["x"]}}, Exception,
     "data did not match any variant of untagged enum LibraryPath"),
    ({"l": {"library_path": ["lib.so"], "extensions": ["x"]}}, Exception,
     "data did not match any variant of untagged enum LibraryPath"),
    ({"l": {"library_path": {"t": 1}, "extensions": ["x"]}}, Exception,
     "data did not match any variant of untagged enum LibraryPath"),
    ({"l": {"library_path": b"\xff", "extensions": ["x"]}}, Exception,
     "data did not match any variant of untagged enum LibraryPath"),
    ({"l": {"library_path": pathlib.PurePosixPath("lib.so"), "extensions": ["x"]}}, TypeError,
     "unsupported type PurePosixPath"),
    ({"l": {"library_path": "lib.so", "extensions": None}}, TypeError,
     "unexpected type: 'None' is not an instance of 'Sequence'"),
    ({"l": {"library_path": "lib.so", "extensions": 5}}, TypeError,
     "unexpected type: 'int' object is not an instance of 'Sequence'"),
    ({"l": {"library_path": "lib.so", "extensions": [None]}}, TypeError,
     "unexpected type: 'None' is not an instance of 'str'"),
    ({"l": {"library_path": "lib.so", "extensions": [b"x"]}}, TypeError,
     "unexpected type: 'bytes' object is not an instance of 'str'"),
    # a single str would register one extension per character
    ({"l": {"library_path": "lib.so", "extensions": "rs"}}, TypeError,
     "unexpected type: expected a sequence of str for `extensions`, got a single str"),
    ({"l": {"library_path": "lib.so", "extensions": ["x"], "language_symbol": 5}}, TypeError,
     "unexpected type: 'int' object is not an instance of 'str'"),
    ({"l": {"library_path": "lib.so", "extensions": ["x"], "meta_var_char": ""}}, ValueError,
     "expected a str of length 1 for char"),
    ({"l": {"library_path": "lib.so", "extensions": ["x"], "meta_var_char": "$$"}}, ValueError,
     "expected a str of length 1 for char"),
    ({"l": {"library_path": "lib.so", "extensions": ["x"], "expando_char": 36}}, TypeError,
     "unexpected type: 'int' object is not an instance of 'str'"),
    ({"l": {"library_path": "lib.so", "extensions": ["x"]}, "m": {"library_path": "lib.so"}}, Exception,
     "missing field `extensions`"),
]


@pytest.mark.parametrize("value, expected", READS)
def test_reading_records(value, expected):
    assert read(value) == expected


@pytest.mark.parametrize("value, exc, message", READ_FAILURES)
def test_reading_failures(value, exc, message):
    check_raises(lambda: read(value), exc, message)


class Dup(dict):
    """A dict whose keys() repeats a key."""

    def keys(self):
        return ["library_path", "library_path"]

    def values(self):
        return ["a.so", 1]

    def __len__(self):
        return 2


def test_a_field_given_twice_fails_before_its_second_value_is_read():
    check_raises(lambda: read({"l": Dup()}), Exception, "duplicate field `library_path`")


class Listed(dict):
    """A dict that lists the keys and values it is given, repeats included."""

    def __init__(self, keys, values):
        super().__init__()
        self._keys, self._values = keys, values

    def keys(self):
        return self._keys

    def values(self):
        return self._values

    def __len__(self):
        return len(self._keys)


def test_a_language_named_twice_keeps_its_first_place_and_its_last_record():
    value = Listed(["a", "b", "a"], [{"library_path": "a1.so", "extensions": ["a"]},
                                     {"library_path": "b.so", "extensions": ["b"]},
                                     {"library_path": "a2.so", "extensions": ["c"]}])
    assert read(value) == [["a", expect("a2.so", "c")], ["b", expect("b.so", "b")]]


def test_argument_must_be_a_dict():
    check_raises(lambda: tembic_py.register_dynamic_language([]), TypeError,
                 "'list' object is not an instance of 'dict'", "while processing 'dict'")
    check_raises(lambda: tembic_py.register_dynamic_language(None), TypeError,
                 "'None' is not an instance of 'dict'", "while processing 'dict'")
    check_raises(lambda: tembic_py.register_dynamic_language([("l", {})]), TypeError,
                 "'list' object is not an instance of 'dict'", "while processing 'dict'")
    check_raises(lambda: tembic_py.register_dynamic_language(), TypeError,
                 "register_dynamic_language() missing 1 required positional argument: 'dict'")
    check_raises(lambda: tembic_py.register_dynamic_language({}, {}), TypeError,
                 "register_dynamic_language() takes 1 positional arguments but 2 were given")
    check_raises(lambda: tembic_py.register_dynamic_language(d={}), TypeError,
                 "register_dynamic_language() got an unexpected keyword argument 'd'")


def test_read_failures_raise_from_the_function_itself():
    # A read failure ends the call before anything is loaded or registered.
    check_raises(lambda: tembic_py.register_dynamic_language({"l": {"library_path": "/nonexistent.so"}}),
                 Exception, "missing field `extensions`")


def test_signature_and_place_in_module():
    fn = tembic_py.register_dynamic_language
    assert fn.__text_signature__ == "(dict)"
    assert tembic_py.__all__[5] == "register_dynamic_language"
    assert "_de_read" not in tembic_py.__all__


# ---- registering (each in a child interpreter) -----------------------------


def test_registers_and_parses_like_a_built_in(grammar_lib):
    out = run_child(f"""
        lib = {grammar_lib!r}
        sub = type("Sub", (dict,), {{}})
        tembic_py.register_dynamic_language(sub(
            mylang={{"library_path": lib, "extensions": ["myl"]}},
            jsonish={{"library_path": {{"x86_64-unknown-linux-gnu": lib, "aarch64-unknown-linux-gnu": lib}},
                      "extensions": ("jsn",), "language_symbol": "tree_sitter_jsonish"}}))
        roots = [tembic_py.QzRoot('{{"a": [1, 2]}}', name).root() for name in ["mylang", "jsonish"]]
        print(json.dumps([[r.kind(), [c.kind() for c in r.children()]] for r in roots]))
        """)
    assert out == [["document", ["object"]]] * 2


def test_registration_succeeds_once_per_process(grammar_lib):
    out = run_child(f"""
        good = {{"mylang": {{"library_path": {grammar_lib!r}, "extensions": ["myl"]}}}}
        first = attempt(lambda: tembic_py.register_dynamic_language({{}}))
        second = attempt(lambda: tembic_py.register_dynamic_language(good))
        known = attempt(lambda: tembic_py.QzRoot("1", "mylang"))
        print(json.dumps([first, second, known is None]))
        """)
    assert out == [None, ["RuntimeError",
                          "dynamic languages can be registered only once per process, and they already are"],
                   False]


CHAIN = "registering dynamic language failed\n\nCaused by:\n"


def test_load_failures_raise_the_error_chain(grammar_lib):
    out = run_child(f"""
        lib = {grammar_lib!r}
        cases = [
            {{"l": {{"library_path": "/nonexistent/lib.so", "extensions": ["x"]}}}},
            {{"abi16": {{"library_path": lib, "extensions": ["x"]}}}},
            {{"abi12": {{"library_path": lib, "extensions": ["x"]}}}},
            {{"l": {{"library_path": lib, "extensions": ["x"], "language_symbol": "tree_sitter_none"}}}},
            {{"l": {{"library_path": {{"sparc-sun-solaris": lib}}, "extensions": ["x"]}}}},
        ]
        print(json.dumps([attempt(lambda: tembic_py.register_dynamic_language(c)) for c in cases]))
        """)
    assert out[0] == ["RuntimeError", CHAIN + "    0: cannot get the absolute path of dynamic lib\n"
                                              "    1: No such file or directory (os error 2)"]
    assert out[1] == ["RuntimeError", CHAIN + "    Incompatible tree-sitter parser version `16`"]
    assert out[2] == ["RuntimeError", CHAIN + "    Incompatible tree-sitter parser version `12`"]
    assert out[3][0] == "RuntimeError"
    assert out[3][1].startswith(CHAIN + "    0: cannot read symbol\n    1: dlsym failed\n    2: ")
    assert "tree_sitter_none" in out[3][1]
    assert out[4][0] == "RuntimeError"
    assert out[4][1].startswith(CHAIN + "    Target dynamic lib `")
    assert out[4][1].endswith("` is not configure")


def test_unloadable_files_are_refused_before_loading(grammar_lib, tmp_path):
    # A FIFO used to block the loader forever and a truncated library to kill
    # the process with SIGBUS; both are refused with the loader's error chain.
    fifo = tmp_path / "grammar.fifo"
    os.mkfifo(fifo)
    cut = tmp_path / "cut.so"
    cut.write_bytes(pathlib.Path(grammar_lib).read_bytes()[:1000])
    out = run_child(f"""
        cases = [{str(fifo)!r}, {str(cut)!r}]
        print(json.dumps([attempt(lambda: tembic_py.register_dynamic_language(
            {{"l": {{"library_path": p, "extensions": ["x"]}}}})) for p in cases]))
        """)
    load = CHAIN + "    0: cannot load lib\n    1: dlopen failed\n    2: "
    assert out == [["RuntimeError", load + f"{fifo}: not a regular file"],
                   ["RuntimeError", load + f"{cut}: file too short"]]


def test_a_bad_record_registers_nothing(grammar_lib):
    # The second record fails (once while reading, once while loading); the
    # first is not registered either, so a later call still succeeds.
    out = run_child(f"""
        lib = {grammar_lib!r}
        bad_read = {{"mylang": {{"library_path": lib, "extensions": ["myl"]}}, "other": {{"library_path": lib}}}}
        bad_load = {{"mylang": {{"library_path": lib, "extensions": ["myl"]}}, "abi16": {{"library_path": lib,
                     "extensions": ["x"]}}}}
        results = [attempt(lambda: tembic_py.register_dynamic_language(bad_read))[0],
                   attempt(lambda: tembic_py.register_dynamic_language(bad_load))[0],
                   attempt(lambda: tembic_py.QzRoot("1", "mylang")) is None,
                   attempt(lambda: tembic_py.register_dynamic_language({{"jsonish": {{"library_path": lib,
                           "extensions": ["j"]}}}})),
                   tembic_py.QzRoot("1", "jsonish").root().kind()]
        print(json.dumps(results))
        """)
    assert out == ["Exception", "RuntimeError", False, None, "document"]


def test_unreadable_current_directory_raises_its_os_error(tmp_path):
    gone = tmp_path / "gone"
    gone.mkdir()
    out = run_child(f"""
        import os
        os.rmdir({str(gone)!r})
        print(json.dumps(attempt(lambda: tembic_py.register_dynamic_language({{}}))))
        """, cwd=gone)
    assert out == ["FileNotFoundError", "No such file or directory (os error 2)"]


def test_relative_library_path_is_taken_from_the_current_directory(grammar_lib, tmp_path):
    shutil.copy(grammar_lib, tmp_path / "grammar.so")
    out = run_child("""
        tembic_py.register_dynamic_language({"mylang": {"library_path": "grammar.so", "extensions": ["m"]}})
        print(json.dumps(tembic_py.QzRoot("[1]", "mylang").root().kind()))
        """, cwd=tmp_path)
    assert out == "document"
