"""index_tune on a built index: the queries argument, the tune dictionary,
what a run without verdicts writes, and its failure texts."""

import inspect
import pathlib

import pytest

from tembic_py import index_tune

from conftest import build_dated_index, check_raises, sweep_record_failures

FILES = {
    "a.py": "def helper(x):\n    return x + 1\n\n\ndef run(v):\n    return helper(v)\n",
    "b.go": "package b\n\nfunc Go() int { return 3 }\n\nfunc Stop() {}\n",
}

PHRASE_LIMIT = "conjunction supports at most 64 phrases (support-mask width)"


@pytest.fixture(scope="module")
def index(tmp_path_factory):
    return build_dated_index(tmp_path_factory, "tune", FILES)


def snapshot(directory):
    """Every file under `directory` with its bytes."""
    return {p: p.read_bytes() for p in sorted(pathlib.Path(directory).rglob("*")) if p.is_file()}


ARGUMENT_ERRORS = [
    (lambda d: index_tune(d, "helper"), TypeError,
     "a str cannot be read as a sequence of (query, expected) pairs", "while processing 'queries'"),
    (lambda d: index_tune(d, [("helper",)]), ValueError,
     "expected tuple of length 2, but got tuple of length 1", "while processing 'queries'"),
    (lambda d: index_tune(d, [("helper", "helper", "x")]), ValueError,
     "expected tuple of length 2, but got tuple of length 3", "while processing 'queries'"),
    (lambda d: index_tune(d, [["helper", "helper"]]), TypeError,
     "'list' object is not an instance of 'tuple'", "while processing 'queries'"),
    (lambda d: index_tune(d, [(1, "helper")]), TypeError,
     "'int' object is not an instance of 'str'", "while processing 'queries'"),
    (lambda d: index_tune(d, [("helper", b"helper")]), TypeError,
     "'bytes' object is not an instance of 'str'", "while processing 'queries'"),
    (lambda d: index_tune(d, {("helper", None)}), TypeError,
     "'set' object is not an instance of 'Sequence'", "while processing 'queries'"),
    (lambda d: index_tune(d, None), TypeError,
     "'None' is not an instance of 'Sequence'", "while processing 'queries'"),
    (lambda d: index_tune(d, [], k=-1), OverflowError,
     "can't convert negative int to unsigned", "while processing 'k'"),
    (lambda d: index_tune(d, [], apply=1), TypeError,
     "'int' object is not an instance of 'bool'", "while processing 'apply'"),
    (lambda d: index_tune(d.encode(), []), TypeError,
     "'bytes' object is not an instance of 'str' or 'os.PathLike[str]'", "while processing 'index_dir'"),
    (lambda d: index_tune(d), TypeError,
     "index_tune() missing 1 required positional argument: 'queries'", None),
    (lambda d: index_tune(d, [], 10, False, 1), TypeError,
     "index_tune() takes from 2 to 4 positional arguments but 5 were given", None),
    (lambda d: index_tune(d, [], explain=True), TypeError,
     "index_tune() got an unexpected keyword argument 'explain'", None),
]


@pytest.mark.parametrize("call, exc, message, note", ARGUMENT_ERRORS)
def test_argument_errors(index, call, exc, message, note):
    check_raises(lambda: call(index), exc, message, note)


TALLY_KEYS = ["queries", "meanOff", "meanOn", "wins", "losses", "verdict"]
IDLE = {"queries": 0, "meanOff": 0.0, "meanOn": 0.0, "wins": 0, "losses": 0, "verdict": None}


def test_report_layout(index):
    report = index_tune(index, [("helper", "helper")])
    assert list(report) == ["labelled", "encoderPresent", "reranker", "bm25", "dense", "densePresent",
                            "wroteEncoder", "wroteBm25", "wroteDense"]
    for key in ("reranker", "bm25", "dense"):
        assert list(report[key]) == TALLY_KEYS
    assert type(report["bm25"]["meanOff"]) is float and type(report["bm25"]["queries"]) is int


@pytest.mark.parametrize("queries, k, labelled, bm25_queries, mean", [
    ([], 10, 0, 0, 0.0),
    ([("helper", None), ("run", None)], 10, 0, 0, 0.0),
    # Without an encoder only BM25 is measured, on every labelled query.
    ([("helper", "helper"), ("run", None), ("run", "run"), ("Go", "go")], 10, 3, 3, 1.0),
    ([("helper", "HELPER")], 10, 1, 1, 1.0),
    ([("helper", "nothing_like_it")], 10, 1, 1, 0.0),
    ([("helper", "b.go")], 1, 1, 1, 0.0),
    # k = 0 ranks as k = 1: the first hit still scores.
    ([("helper", "helper")], 0, 1, 1, 1.0),
])
def test_tallies_without_encoder(index, queries, k, labelled, bm25_queries, mean):
    report = index_tune(index, queries, k)
    assert report["labelled"] == labelled
    assert report["encoderPresent"] is False and report["densePresent"] is False
    assert report["reranker"] == IDLE and report["dense"] == IDLE
    assert report["bm25"]["queries"] == bm25_queries
    assert report["bm25"]["meanOff"] == mean
    assert (report["wroteEncoder"], report["wroteBm25"], report["wroteDense"]) == (None, None, None)


def test_phrase_query_is_a_tie(index):
    query = " AND ".join(['"helper"'] * 64)
    bm25 = index_tune(index, [(query, "helper")])["bm25"]
    assert (bm25["queries"], bm25["wins"], bm25["losses"], bm25["verdict"]) == (1, 0, 0, None)
    assert bm25["meanOff"] == bm25["meanOn"]


def test_apply_without_verdicts_writes_nothing(index):
    before = snapshot(index)
    for queries in ([], [("helper", None)], [("helper", "helper"), ("run", "run")]):
        report = index_tune(index, queries, apply=True)
        assert (report["wroteEncoder"], report["wroteBm25"], report["wroteDense"]) == (None, None, None)
        assert snapshot(index) == before


def test_failing_query_names_itself(index):
    # 65 phrases: the query is quoted with its quotes and backslashes escaped.
    query = " AND ".join(['"a\\b"'] * 65)
    quoted = '"' + query.replace("\\", "\\\\").replace('"', '\\"') + '"'
    check_raises(lambda: index_tune(index, [("helper", "helper"), (query, "x")]), RuntimeError,
                 f"query {quoted}: {PHRASE_LIMIT}")
    # Unlabelled entries are not run at all.
    assert index_tune(index, [(query, None)])["labelled"] == 0


def test_missing_index_raises_the_open_error(tmp_path):
    missing = str(tmp_path / "none")
    check_raises(lambda: index_tune(missing, [("helper", "helper")]), RuntimeError,
                 f"{missing}/nodes.tseg: No such file or directory")


def test_conversion_failure_raises(index):
    report, n = sweep_record_failures(lambda: index_tune(index, [("helper", "helper")]))
    assert report["bm25"]["queries"] == 1
    # Every key and value of the report is one creation or insertion.
    assert n > 30


def test_signature_and_documentation():
    assert str(inspect.signature(index_tune)) == "(index_dir, queries, k=10, apply=False)"
    assert index_tune.__doc__ == (
        "The `tembic tune` core: measure the optional ranking features on YOUR queries\n"
        "and, with `apply=True`, write this index's switches from the verdicts.\n"
        "`queries` is a list of `(query, expected_substring_or_None)` pairs \u2014 only\n"
        "labelled entries score (reciprocal rank of the expected hit; both comparisons\n"
        "paired from one search each). Returns the tune report: per-feature tallies and\n"
        "verdicts, plus `wroteEncoder`/`wroteBm25` describing any switch written (the\n"
        "BM25 override holds until the index content retrains).")
