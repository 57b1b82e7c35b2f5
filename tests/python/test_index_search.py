"""index_search and index_search_ranked on built indexes: arguments, the
rendered lines against the ranked hits, the ranked dictionary, conversion
failures and giving the interpreter lock back."""

import gc
import inspect
import pathlib
import re
import sys
import threading
import time

import pytest

from tembic_py import index_search, index_search_ranked

from conftest import build_dated_index, check_raises, handler_tree, sweep_record_failures

FILES = {
    "app.py": "def greet(name):\n    return 'hi ' + name\n\n\nclass Box:\n    def open(self):\n        return 1\n",
    "main.go": "package main\n\nfunc main() {}\n\nfunc greetAll(x int) int { return x }\n",
    "src/lib.rs": "pub struct Point {\n    x: i32,\n}\n\npub fn open_box() -> Point {\n    Point { x: 0 }\n}\n",
}


@pytest.fixture(scope="module")
def index(tmp_path_factory):
    return build_dated_index(tmp_path_factory, "search", FILES)


@pytest.fixture(scope="module")
def big_index(tmp_path_factory):
    """6300 nodes: a search there keeps the engine busy for a while."""
    files = handler_tree(300, 20)
    return build_dated_index(tmp_path_factory, "search-big", files)


class Text(str):
    pass


ARGUMENT_ERRORS = [
    (lambda d: index_search(d, "greet", explain=1), TypeError,
     "'int' object is not an instance of 'bool'", "while processing 'explain'"),
    (lambda d: index_search(d, "greet", 10, 0), TypeError,
     "'int' object is not an instance of 'bool'", "while processing 'explain'"),
    (lambda d: index_search(d, "greet", k=-1), OverflowError,
     "can't convert negative int to unsigned", "while processing 'k'"),
    (lambda d: index_search(d, "greet", k=2**64), OverflowError,
     "int too big to convert", "while processing 'k'"),
    (lambda d: index_search(d, "greet", k=1.5), TypeError,
     "'float' object cannot be interpreted as an integer", "while processing 'k'"),
    (lambda d: index_search(d, None), TypeError, "'None' is not an instance of 'str'",
     "while processing 'query'"),
    (lambda d: index_search(d.encode(), "greet"), TypeError,
     "'bytes' object is not an instance of 'str' or 'os.PathLike[str]'", "while processing 'index_dir'"),
    (lambda d: index_search(d + "\0", "greet"), ValueError, "embedded null character",
     "while processing 'index_dir'"),
    (lambda d: index_search(d), TypeError,
     "index_search() missing 1 required positional argument: 'query'", None),
    (lambda d: index_search(d, "a", 1, False, 5), TypeError,
     "index_search() takes from 2 to 4 positional arguments but 5 were given", None),
    (lambda d: index_search(d, "a", limit=3), TypeError,
     "index_search() got an unexpected keyword argument 'limit'", None),
    (lambda d: index_search_ranked(d, "greet", k=-1), OverflowError,
     "can't convert negative int to unsigned", "while processing 'k'"),
    (lambda d: index_search_ranked(d, b"greet"), TypeError, "'bytes' object is not an instance of 'str'",
     "while processing 'query'"),
    (lambda d: index_search_ranked(), TypeError,
     "index_search_ranked() missing 2 required positional arguments: 'index_dir' and 'query'", None),
    (lambda d: index_search_ranked(d, "a", 1, False), TypeError,
     "index_search_ranked() takes from 2 to 3 positional arguments but 4 were given", None),
    (lambda d: index_search_ranked(d, "a", explain=True), TypeError,
     "index_search_ranked() got an unexpected keyword argument 'explain'", None),
]


@pytest.mark.parametrize("call, exc, message, note", ARGUMENT_ERRORS)
def test_argument_errors(index, call, exc, message, note):
    check_raises(lambda: call(index), exc, message, note)


@pytest.mark.parametrize("fn", [index_search, index_search_ranked])
def test_missing_index_raises_the_open_error(tmp_path, fn):
    missing = str(tmp_path / "none")
    check_raises(lambda: fn(missing, "greet"), RuntimeError, f"{missing}/nodes.tseg: No such file or directory")


def one_line(text):
    """`text` as a result line writes it: each line break and other control
    character as a space."""
    return re.sub("\r\n|[\x00-\x1f\x7f-\x9f\u2028\u2029]", " ", text)


def render(hits, explain):
    """The result lines of `hits`, as the rendered search writes them."""
    out = []
    for h in hits:
        line = f"{h['score']:.4f}  {one_line(h['name'])} [{h['kind']}] {one_line(h['path'])}"
        if explain:
            entries = "".join(
                f"; p{c['phrase'] + 1}:{c['channel']}#{c['rank']}" if "phrase" in c
                else f"; {c['channel']}#{c['rank']}" for c in h["channels"])
            line += f"  (id {h['id']}{entries})"
        out.append(line + "\n")
    return "".join(out)


@pytest.mark.parametrize("query, k", [
    ("greet", 10), ("greet", 1), ("open box", 3), ("Point", 50), ("nothing_like_this_zz", 10),
    ('"open" AND "box"', 10), ('"greet" AND "name"', 10), ("greet", 0),
])
@pytest.mark.parametrize("explain", [False, True])
def test_text_is_the_rendering_of_the_ranked_hits(index, query, k, explain):
    text = index_search(index, query, k, explain)
    fused = index_search_ranked(index, query, k)["fused"]
    if not fused and text.startswith("(no results: "):
        return  # a conjunction that left nothing says so in one line
    assert text == render(fused, explain)


def test_a_name_with_line_breaks_keeps_to_one_line(tmp_path_factory):
    files = {"src/lib.rs": "use std::{\n    fmt,\n    io,\n};\n\npub fn show() -> fmt::Result {\n    Ok(())\n}\n"}
    index = build_dated_index(tmp_path_factory, "search-lines", files)
    for explain in (False, True):
        text = index_search(index, "std fmt io", 10, explain)
        fused = index_search_ranked(index, "std fmt io", 10)["fused"]
        # The records keep the name as stored; each hit is one line.
        assert "std::{\n    fmt,\n    io,\n}" in [h["name"] for h in fused]
        assert text == render(fused, explain)
        assert len(text.splitlines()) == len(fused) >= 2


def test_text_lines_and_provenance(index):
    text = index_search(index, "greet", 2, explain=True)
    lines = text.splitlines()
    assert len(lines) == 2 and text.endswith("\n")
    assert lines[0].split("  ")[1].startswith("greet [Function] ")
    assert lines[0].endswith(")") and "  (id " in lines[0] and "name#1" in lines[0]
    assert index_search(index, "greet", k=2) == index_search(index, "greet", 2, False)
    assert index_search(index, Text("greet")) == index_search(index, "greet")


def test_largest_k_is_clamped(index):
    # Every node of the small index fits well below either k.
    assert index_search(index, "greet", 2**64 - 1) == index_search(index, "greet", 10**6)
    assert index_search_ranked(index, "greet", 2**64 - 1) == index_search_ranked(index, "greet", 10**6)


def test_eliminated_conjunction_is_one_line(index):
    text = index_search(index, '"greet" AND "zzqx"')
    assert text.startswith('(no results: phrase 2/2 "zzqx" eliminated all candidates; per-phrase pools: ')
    assert text.endswith(")\n") and text.count("\n") == 1
    assert index_search_ranked(index, '"greet" AND "zzqx"')["fused"] == []


NODE_KEYS = ["id", "external_id", "name", "kind", "path", "exported", "span", "signature", "class"]


def test_ranked_dict_without_encoder(index):
    result = index_search_ranked(index, "greet", k=3)
    assert list(result) == ["fused", "reranked", "encoderStatus", "warmStatus"]
    assert result["reranked"] is None and result["encoderStatus"] is None
    assert result["warmStatus"] == [f"not warmed: run tembic-warm {index}"]
    hits = result["fused"]
    assert 1 <= len(hits) <= 3
    top = hits[0]
    assert list(top) == NODE_KEYS + ["score", "channels"]
    assert top["name"] == "greet" and top["kind"] == "Function" and top["class"] == "source"
    assert top["path"].endswith("app.py") and top["exported"] is True
    assert isinstance(top["span"], tuple) and top["span"][0] < top["span"][1]
    assert top["external_id"].startswith("eid:") and len(top["external_id"]) == 36
    assert isinstance(top["score"], float)
    assert top["channels"][0] == {"channel": "name", "rank": 1}
    assert [h["score"] for h in hits] == sorted((h["score"] for h in hits), reverse=True)


def test_ranked_conjunction_tags_phrases(index):
    hits = index_search_ranked(index, '"open" AND "box"')["fused"]
    assert hits
    for h in hits:
        assert h["channels"] and all(list(c) == ["channel", "rank", "phrase"] for c in h["channels"])
        assert {c["phrase"] for c in h["channels"]} <= {0, 1}


def allocated():
    gc.collect()
    return sys.getallocatedblocks()


def test_ranked_conversion_failure_raises_and_leaves_nothing(index):
    def sweep():
        result, n = sweep_record_failures(lambda: index_search_ranked(index, "greet", k=2))
        assert len(result["fused"]) == 2
        return n

    points = sweep()
    assert points > 20
    before = allocated()
    for _ in range(3):
        assert sweep() == points
    assert allocated() - before < points


def test_search_gives_the_interpreter_lock_back(big_index):
    # With forced switches pushed out of reach, the spinning thread runs only
    # when the searching thread gives the lock back; each time it gets the
    # lock it counts once and yields it again.
    counter = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            counter[0] += 1
            time.sleep(0)

    old = sys.getswitchinterval()
    sys.setswitchinterval(30.0)
    spinner = threading.Thread(target=spin, daemon=True)
    spinner.start()
    advanced = 0
    try:
        while counter[0] == 0:
            time.sleep(0)
        for _ in range(20):
            before = counter[0]
            lines = index_search(big_index, "handle request value", k=200)
            advanced += counter[0] > before
        assert lines.count("\n") == 200
    finally:
        stop.set()
        sys.setswitchinterval(old)
        spinner.join(timeout=120)
    assert not spinner.is_alive(), "spinning thread hung"
    assert advanced > 0


def test_two_threads_search_at_once(big_index):
    expected = index_search(big_index, "handle request 7", k=20)
    results = []

    def worker():
        for _ in range(10):
            results.append(index_search(big_index, "handle request 7", k=20))

    threads = [threading.Thread(target=worker, daemon=True) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads), "search thread hung"
    assert results == [expected] * 20


@pytest.mark.parametrize("fn, signature, doc", [
    (index_search, "(index_dir, query, k=10, explain=False)",
     "Hybrid search over a persisted index. `explain=True` appends `(id N; channel#rank \u2026)`\n"
     "ranking provenance per line."),
    (index_search_ranked, "(index_dir, query, k=10)",
     "`tembic search --ranked`'s core: ONE search, two orderings \u2014 the fused ranking\n"
     "and, when an encoder serves this index (per-index `encoder.dir` or the global\n"
     "enable), the reranked ordering derived from the SAME fusion. Returns\n"
     '`{"fused": [hits], "reranked": [hits] | None, "encoderStatus": str | None, "warmStatus": [str]}`;\n'
     "`encoderStatus` states why a configured encoder is inactive; `warmStatus` lists, one line each,\n"
     "the warm files of the searched generation that were not used and why, and those a warm-up would\n"
     "give it that it lacks (empty when it is warm)."),
])
def test_signature_and_documentation(fn, signature, doc):
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ == doc
