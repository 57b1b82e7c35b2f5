"""The dense rerank seen from Python: with the tiny generated encoder enabled
for an index, `index_search` prints the order of `index_search_ranked`'s
"reranked" list, whether the rerank cache of the opened generation is cold or
already holds every hit's embedding; tuning measures the reranker, and its
apply keeps the user's enable in the index's own encoder.dir."""

import pytest

from tembic_py import index_build, index_search, index_search_ranked, index_tune

from conftest import write_dated_tree
from test_encoder_dir import model, model_dirs, tokenizer_json  # noqa: F401  (the tiny encoder's fixtures)
from test_index_search import render

# Names made of the tiny tokenizer's words, so that their embeddings differ.
FILES = {
    "search/index.py": "def read_index(disk):\n    return disk\n\n\n"
                       "def write_index(tree):\n    return tree\n",
    "graph/nodes.py": "def graph_nodes(generation):\n    return generation\n\n\n"
                      "def edge_spans(graph):\n    return graph\n",
    "parse/tree.py": "def open_parser(file):\n    return file\n\n\ndef read_tree(parser):\n    return parser\n",
    "encoder/tokens.py": "def token_budget(encoder):\n    return encoder\n\n\n"
                         "def encoder_calls(function):\n    return 1\n",
}

QUERIES = ["read the index", "open the parser", "graph nodes", "token budget", "where is the code"]


@pytest.fixture
def served_index(tmp_path, monkeypatch, model_dirs):  # noqa: F811
    """An index of FILES whose own encoder.dir names the tiny F32 encoder."""
    monkeypatch.setenv("TEMBIC_HOME", str(tmp_path / "home"))
    write_dated_tree(tmp_path / "src", FILES)
    index = tmp_path / "index"
    index_build(str(tmp_path / "src"), str(index))
    (index / "encoder.dir").write_text(f"{model_dirs['f32']}\n")
    return str(index)


def ids(hits):
    return [h["id"] for h in hits]


@pytest.mark.parametrize("first", ["ranked", "text"])
def test_search_prints_the_reranked_order(served_index, first):
    moved = 0
    for query in QUERIES:
        if first == "text":
            cold_text = index_search(served_index, query, 10, explain=True)
        result = index_search_ranked(served_index, query, k=10)
        assert result["encoderStatus"] is None
        reranked = result["reranked"]
        assert reranked is not None
        assert sorted(ids(reranked)) == sorted(ids(result["fused"]))
        assert reranked[0]["id"] == result["fused"][0]["id"]
        moved += ids(reranked) != ids(result["fused"])
        if first == "text":
            assert cold_text == render(reranked, True)
        # Every hit's embedding is cached now.
        assert index_search(served_index, query, 10, explain=True) == render(reranked, True)
        assert index_search_ranked(served_index, query, k=10) == result
    assert moved > 0, "the rerank moved no hit of any query"


def reciprocal_rank(hits, expected):
    """1 / (1 + the position of the first hit whose name, else path, holds
    `expected`), as tuning scores a ranking; 0 when none does."""
    for i, h in enumerate(hits):
        if expected in h["name"].lower() or expected in h["path"].lower():
            return 1 / (i + 1)
    return 0.0


def test_tuning_measures_the_reranker_and_apply_keeps_the_users_enable(
        tmp_path, monkeypatch, model_dirs):  # noqa: F811
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("TEMBIC_HOME", str(home))
    model_dir = str(model_dirs["f32"])
    (home / "encoder.dir").write_text(f"\n  {model_dir}\t\n")
    write_dated_tree(tmp_path / "src", FILES)
    index = tmp_path / "index"
    index_build(str(tmp_path / "src"), str(index))
    helped = None
    for query in QUERIES:
        result = index_search_ranked(str(index), query, k=10)
        for hit in result["fused"]:
            expected = hit["name"].lower()
            if reciprocal_rank(result["reranked"], expected) > reciprocal_rank(result["fused"], expected):
                helped = (query, hit["name"])
                break
        if helped:
            break
    assert helped, "the tiny encoder moves no hit up on this tree"
    queries = [helped, ('"read" AND "index"', "read_index"), ("open the parser", None)]

    report = index_tune(str(index), queries, k=10)
    assert report["encoderPresent"] is True
    assert (report["reranker"]["queries"], report["reranker"]["wins"], report["reranker"]["verdict"]) == (1, 1, True)
    assert report["labelled"] == 2 and report["wroteEncoder"] is None
    assert not (index / "encoder.dir").exists()

    applied = index_tune(str(index), queries, k=10, apply=True)
    assert applied["reranker"] == report["reranker"]
    assert applied["wroteEncoder"] == model_dir
    assert (index / "encoder.dir").read_text() == model_dir + "\n"
