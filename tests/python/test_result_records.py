"""Result records as Python objects.

The module's internal `_record_to_py(kind, spec)` builds native records from
a JSON description and converts them as the synchronous functions and their
awaitable twins do; `_fail_record_object_after(n)` makes the n-th object the
converters create fail as an allocation failure does.
"""

import gc
import json
import math
import sys

import pytest

import tembic_py

from conftest import check_raises, shape, sweep_record_failures


def convert(kind, spec):
    return tembic_py._record_to_py(kind, json.dumps(spec))


NODE = {"id": 7, "name": "open", "kind": "Method", "path": "src/a.py", "exported": True,
        "span": [10, 42], "signature": "def open(self):", "class": "test"}
NODE_DICT = {"id": 7, "external_id": None, "name": "open", "kind": "Method", "path": "src/a.py",
             "exported": True, "span": (10, 42), "signature": "def open(self):", "class": "test"}
NODE_EID = dict(NODE, id=2, external_id="eid:" + "ab" * 16, in_degree=3, out_degree=0, exported=False)
NODE_EID_DICT = dict(NODE_DICT, id=2, external_id="eid:" + "ab" * 16, exported=False, in_degree=3, out_degree=0)

TALLY_NONE = {"queries": 0, "meanOff": 0.0, "meanOn": 0.0, "wins": 0, "losses": 0, "verdict": None}
TALLY_YES = {"queries": 4, "meanOff": 0.25, "meanOn": 0.75, "wins": 3, "losses": 1, "verdict": True}
TALLY_NO = dict(TALLY_YES, verdict=False, meanOn=0.125)

STEP = {"node": NODE, "depth": 2, "via": 5, "relation": "calls", "grade": "exact", "edge_direction": "in"}
STEP_DICT = dict(NODE_DICT, depth=2, via=5, relation="calls", grade="exact", edge_direction="in")

# (kind, native records, the result with keys in their order).
CASES = [
    pytest.param("node", NODE, NODE_DICT, id="node-no-external-id-no-degrees"),
    pytest.param("node", NODE_EID, NODE_EID_DICT, id="node-external-id-and-degrees"),
    pytest.param("nodes", [], [], id="nodes-empty"),
    pytest.param("nodes", [NODE, NODE_EID], [NODE_DICT, NODE_EID_DICT], id="nodes"),
    pytest.param("hits", [], [], id="hits-empty"),
    pytest.param(
        "hits",
        [{"node": NODE, "score": 0.5, "channels": [{"channel": "name", "rank": 1}, {"channel": "bm25", "rank": 3}]},
         {"node": NODE_EID, "score": 0.25, "channels": []}],
        [dict(NODE_DICT, score=0.5, channels=[{"channel": "name", "rank": 1}, {"channel": "bm25", "rank": 3}]),
         dict(NODE_EID_DICT, score=0.25, channels=[])],
        id="hits-untagged"),
    pytest.param(
        "hits",
        [{"node": NODE, "score": 0.75,
          "channels": [{"channel": "vector", "rank": 2, "phrase": 0}, {"channel": "name", "rank": 1, "phrase": 1}]}],
        [dict(NODE_DICT, score=0.75,
              channels=[{"channel": "vector", "rank": 2, "phrase": 0}, {"channel": "name", "rank": 1, "phrase": 1}])],
        id="hits-phrase-tagged"),
    pytest.param("hits", [{"node": NODE, "score": "nan"}], [dict(NODE_DICT, score=math.nan, channels=[])],
                 id="hit-nan-score"),
    pytest.param("hits", [{"node": NODE, "score": "-inf"}], [dict(NODE_DICT, score=-math.inf, channels=[])],
                 id="hit-infinite-score"),
    pytest.param("ranked", {"fused": [], "reranked": None, "encoderStatus": None},
                 {"fused": [], "reranked": None, "encoderStatus": None, "warmStatus": []},
                 id="ranked-without-rerank"),
    pytest.param(
        "ranked",
        {"fused": [{"node": NODE, "score": 0.5, "channels": [{"channel": "graph", "rank": 4}]}],
         "reranked": [{"node": NODE, "score": 0.5, "channels": [{"channel": "graph", "rank": 4}]}],
         "encoderStatus": "encoder weights missing", "warmStatus": ["ann.dense: size 3, listed 4"]},
        {"fused": [dict(NODE_DICT, score=0.5, channels=[{"channel": "graph", "rank": 4}])],
         "reranked": [dict(NODE_DICT, score=0.5, channels=[{"channel": "graph", "rank": 4}])],
         "encoderStatus": "encoder weights missing", "warmStatus": ["ann.dense: size 3, listed 4"]},
        id="ranked-with-rerank"),
    pytest.param(
        "tune", {"labelled": 0},
        {"labelled": 0, "encoderPresent": False, "reranker": TALLY_NONE, "bm25": TALLY_NONE, "dense": TALLY_NONE,
         "densePresent": False, "wroteEncoder": None, "wroteBm25": None, "wroteDense": None},
        id="tune-nothing-measured"),
    pytest.param(
        "tune",
        {"labelled": 4, "encoderPresent": True, "reranker": TALLY_YES, "bm25": TALLY_NO, "dense": TALLY_NONE,
         "densePresent": True, "wroteEncoder": "/models/e5", "wroteBm25": False, "wroteDense": True},
        {"labelled": 4, "encoderPresent": True, "reranker": TALLY_YES, "bm25": TALLY_NO, "dense": TALLY_NONE,
         "densePresent": True, "wroteEncoder": "/models/e5", "wroteBm25": False, "wroteDense": True},
        id="tune-verdicts-and-writes"),
    pytest.param("related", {"outcome": "no-match"}, {"outcome": "no-match", "records": []},
                 id="related-no-match"),
    pytest.param("related", {"outcome": "ambiguous", "records": [NODE_EID, NODE]},
                 {"outcome": "ambiguous", "records": [NODE_EID_DICT, NODE_DICT]}, id="related-ambiguous"),
    pytest.param(
        "related",
        {"outcome": "hits", "records": [{"node": NODE, "grade": "heuristic"},
                                        {"node": NODE_EID, "grade": "structural", "similarity": 0},
                                        {"node": NODE, "grade": "exact", "similarity": 255}]},
        {"outcome": "hits", "records": [dict(NODE_DICT, grade="heuristic"),
                                        dict(NODE_EID_DICT, grade="structural", similarity=0),
                                        dict(NODE_DICT, grade="exact", similarity=255)]},
        id="related-hits-with-and-without-similarity"),
    pytest.param("related", {"outcome": "hits", "records": []}, {"outcome": "hits", "records": []},
                 id="related-no-hits"),
    pytest.param("reach", {"outcome": "no-match"}, {"outcome": "no-match", "records": []}, id="reach-no-match"),
    pytest.param(
        "reach",
        {"outcome": "hits", "records": [STEP, dict(STEP, flow_exprs=["x + 1"])]},
        {"outcome": "hits", "records": [STEP_DICT, {"flow_exprs": ["x + 1"], **STEP_DICT}]},
        id="reach-steps-with-and-without-flow"),
    pytest.param("reach", {"outcome": "ambiguous", "records": [NODE]},
                 {"outcome": "ambiguous", "records": [NODE_DICT]}, id="reach-ambiguous"),
    pytest.param("why", [], [], id="why-empty"),
    pytest.param(
        "why",
        [{"from": 4, "to": 9, "relation": "calls", "outcome": "edge", "grade": "exact", "reason": "import",
          "candidates": 1, "span": [3, 8]},
         {"from": 4, "relation": "calls", "outcome": "external", "grade": "unresolved", "reason": "no definition",
          "candidates": 0, "span": [12, 20]}],
        [{"from": 4, "to": 9, "relation": "calls", "outcome": "edge", "grade": "exact", "reason": "import",
          "candidates": 1, "span": (3, 8)},
         {"from": 4, "to": None, "relation": "calls", "outcome": "external", "grade": "unresolved",
          "reason": "no definition", "candidates": 0, "span": (12, 20)}],
        id="why-with-and-without-target"),
]


@pytest.mark.parametrize("kind, spec, expected", CASES)
def test_each_record(kind, spec, expected):
    assert shape(convert(kind, spec)) == shape(expected)


def test_texts_keep_non_ascii_and_large_integers():
    node = dict(NODE, id=2**64 - 1, name="größe_λ", signature="fn größe() -> 🦀")
    got = convert("node", node)
    assert got["id"] == 2**64 - 1 and got["name"] == "größe_λ" and got["signature"] == "fn größe() -> 🦀"


# ---- allocation failures -----------------------------------------------------

RICH = [
    ("nodes", [NODE, NODE_EID]),
    ("hits", [{"node": NODE_EID, "score": 0.5,
               "channels": [{"channel": "name", "rank": 1}, {"channel": "vector", "rank": 2, "phrase": 1}]}]),
    ("ranked", {"fused": [{"node": NODE, "score": 0.5}], "reranked": [{"node": NODE, "score": "nan"}],
                "encoderStatus": "off", "warmStatus": ["ann.bin: truncated ann index; vector index off"]}),
    ("tune", {"labelled": 1, "reranker": TALLY_YES, "wroteEncoder": "e", "wroteBm25": True}),
    ("related", {"outcome": "hits", "records": [{"node": NODE, "grade": "exact", "similarity": 3}]}),
    ("related", {"outcome": "ambiguous", "records": [NODE]}),
    ("reach", {"outcome": "hits", "records": [dict(STEP, flow_exprs=["a", "b"])]}),
    ("why", [{"from": 1, "to": 2, "span": [0, 1]}, {"from": 1}]),
]


def failure_sweep(kind, spec):
    """Fails each object creation in turn; returns how many points there were."""
    complete = convert(kind, spec)
    got, n = sweep_record_failures(lambda: convert(kind, spec))
    assert shape(got) == shape(complete)
    return n


def allocated():
    gc.collect()
    return sys.getallocatedblocks()


@pytest.mark.parametrize("kind, spec", RICH)
def test_allocation_failure_raises_and_releases_everything(kind, spec):
    points = failure_sweep(kind, spec)
    assert points > 5
    # A reference kept by any failure path would keep at least one block per
    # failure alive: three more sweeps leak at least 3 * points blocks.
    before = allocated()
    refs_before = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else None
    for _ in range(3):
        failure_sweep(kind, spec)
    assert allocated() - before < points
    if refs_before is not None:
        assert sys.gettotalrefcount() - refs_before < points


def test_disarmed_failure_point_never_fires():
    tembic_py._fail_record_object_after(-1)
    assert convert("node", NODE) == NODE_DICT


def test_bad_description_is_refused():
    check_raises(lambda: tembic_py._record_to_py("node", "{"), ValueError, "spec is not JSON")
    check_raises(lambda: tembic_py._record_to_py("edge", "{}"), ValueError, "unknown kind 'edge'")


def test_hooks_are_internal():
    assert "_record_to_py" not in tembic_py.__all__
    assert "_fail_record_object_after" not in tembic_py.__all__
