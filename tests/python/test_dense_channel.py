"""The dense channel of a built index as Python sees it: dense rows written
here for the index's generation and the tiny generated encoder, the channel's
ranks in the fused hits of index_search_ranked and in the explain output,
compared with a numpy reference of the channel's steps; and the index's
encoder.dir "off" switching the encoder off for index_search and for an
Index session's search alike."""

import json
import shutil
import struct

import numpy as np
import pytest
from safetensors.numpy import save_file

import tembic_py
from tembic_py import Index, index_build_report, index_search, index_search_ranked

from conftest import handler_tree, write_dated_tree
from test_encoder_dir import config_text, model, tensors_of, tokenizer_json  # noqa: F401 (fixtures)
from test_encoder_forward import D

FILL_SURFACE = "name signature basename doc body"
RERANK_SURFACE = "name signature basename"
# Words no node holds: only the vector and the dense channel rank nodes.
QUIET_QUERY = "zebra quantum violin"
# Words every node holds: every channel ranks nodes.
QUERY = "handle request value"


# ---- writers of the dense files -----------------------------------------------

def pad8(data):
    return data + b"\0" * (-len(data) % 8)


def round_half_away(x):
    return np.sign(x) * np.floor(np.abs(x) + 0.5)


class DenseRows:
    """Rows of "ann.dense": each row's node id, its int8 codes quantised by
    its largest magnitude (scale m / 127) and its f16 values."""

    def __init__(self, node_ids, values):
        self.ids = np.asarray(node_ids, dtype=np.uint64)
        values = np.asarray(values, dtype=np.float32)
        m = np.max(np.abs(values), axis=1)
        self.scales = (m / np.float32(127)).astype(np.float32)
        safe = np.where(m == 0, np.float32(1), m)[:, None]
        codes = round_half_away(values * np.float32(127) / safe)
        self.codes = np.clip(np.where(m[:, None] == 0, 0, codes), -127, 127).astype(np.int8)
        self.halves = values.astype(np.float16)

    def file_bytes(self, stamp):
        n, w = self.codes.shape
        out = b"TDNS" + struct.pack("<IQQII", 1, stamp, n, w, 0)
        out += self.ids.astype("<u8").tobytes() + self.scales.astype("<f4").tobytes()
        out = pad8(out) + self.codes.tobytes()
        out = pad8(out) + self.halves.astype("<f2").tobytes()
        return pad8(out)


def encoder_identity(encoder_dir):
    """The identity digest the loader gives an encoder directory: XXH3-128 of
    the weights file's head, its length, config.json and tokenizer.json."""
    weights = (encoder_dir / "model.safetensors").read_bytes()
    head_len = struct.unpack_from("<Q", weights)[0]
    stream = (weights[:8 + head_len] + struct.pack("<Q", len(weights))
              + (encoder_dir / "config.json").read_bytes() + (encoder_dir / "tokenizer.json").read_bytes())
    return f"{int.from_bytes(tembic_py._xxh3_128(stream), 'little'):032x}"


def fill_record(stamp, rows, identity):
    return json.dumps({
        "coverage": rows, "population": rows, "surface": FILL_SURFACE, "rerank_surface": RERANK_SURFACE,
        "stamp": stamp, "model_identity": identity, "weights_digest": identity, "gemm_path": "fixed-order",
        "measured_s_per_token": 0.001, "covered_tokens": 10, "fill_secs": 1.5,
    })


def write_dense_rows(index_dir, encoder_dir, rows):
    """The rows and their fill record in the live generation of `index_dir`,
    and its encoder.dir naming `encoder_dir`."""
    gen = index_dir / (index_dir / "CURRENT").read_text().strip()
    stamp = tembic_py._generation_stamp(str(index_dir))
    (gen / "ann.dense").write_bytes(rows.file_bytes(stamp))
    (gen / "ann.dense.json").write_text(fill_record(stamp, len(rows.ids), encoder_identity(encoder_dir)))
    (index_dir / "encoder.dir").write_text(f"{encoder_dir}\n")


# ---- the reference ------------------------------------------------------------

def total_order_key(values):
    """Integers ordered as the float32 values are in the total order of floats."""
    bits = np.asarray(values, dtype=np.float32).view(np.int32).astype(np.int64)
    return np.where(bits < 0, bits ^ 0x7FFFFFFF, bits)


def best_first(scores, rows):
    """Positions of (score, row) pairs: score descending in the total order, then row."""
    return np.lexsort((rows, -total_order_key(scores)))


def quantize_query(query):
    m = np.float32(np.nanmax(np.abs(query)))  # NaN elements ignored
    if m == 0:
        return np.zeros(len(query), dtype=np.int32), np.float32(0)
    codes = np.clip(round_half_away(query * np.float32(127) / m), -127, 127).astype(np.int32)
    return codes, np.float32(m / np.float32(127))


def dense_reference(rows, query, pool, chunk=1024):
    """The dense ids of `query`: the int8 scan by chunks (each keeping its
    4 × pool best), the merge, exact f16 rescoring of the 4 × pool best and
    the node ids of the best `pool`. The chunk size does not change the list."""
    keep = 4 * pool
    codes, qscale = quantize_query(query)
    dots = (rows.codes.astype(np.int32) @ codes).astype(np.float32)
    approx = ((dots * rows.scales).astype(np.float32) * qscale).astype(np.float32)
    kept = []
    for start in range(0, len(approx), chunk):
        part = np.arange(start, min(start + chunk, len(approx)))
        kept.extend(part[best_first(approx[part], part)][:keep])
    kept = np.array(kept)
    kept = kept[best_first(approx[kept], kept)][:keep]
    exact = np.full(len(kept), -0.0)
    halves = rows.halves.astype(np.float32).astype(np.float64)
    for t in range(len(query)):  # summed in element order, in double precision
        exact = exact + np.float64(query[t]) * halves[kept, t]
    exact = exact.astype(np.float32)
    order = kept[best_first(exact, kept)]
    return [int(rows.ids[r]) for r in order[:pool]]


# ---- fixtures -----------------------------------------------------------------

@pytest.fixture(scope="module")
def encoder_dir(tmp_path_factory, tokenizer_json, model):  # noqa: F811
    d = tmp_path_factory.mktemp("tiny-encoder")
    save_file({k: v.astype(np.float32) for k, v in tensors_of(model).items()}, str(d / "model.safetensors"))
    (d / "config.json").write_text(config_text())
    (d / "tokenizer.json").write_text(tokenizer_json)
    return d


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """An index of 2600 nodes and the node count its build reports."""
    root = tmp_path_factory.mktemp("dense-src")
    write_dated_tree(root / "src", handler_tree(100, 25))
    report = index_build_report(str(root / "src"), str(root / "index"))
    return root / "index", report.nodes


@pytest.fixture
def index_copy(built, tmp_path):
    """A copy of the built index to put dense rows into."""
    shutil.copytree(built[0], tmp_path / "index", symlinks=True)
    return tmp_path / "index", built[1]


@pytest.fixture(autouse=True)
def no_user_encoder(tmp_path, monkeypatch):
    monkeypatch.setenv("TEMBIC_HOME", str(tmp_path / "home"))


def query_vector(encoder_dir, text):
    return np.frombuffer(tembic_py._encoder_embed(str(encoder_dir), [text])[0], dtype="<f4")


def dense_ranks(hits):
    """Node id -> dense rank of every hit the dense channel ranked."""
    return {h["id"]: c["rank"] for h in hits for c in h["channels"] if c["channel"] == "dense"}


# ---- the channel against the reference ----------------------------------------

@pytest.mark.parametrize("seed, k", [(1, 10), (2, 25), (3, 40)])
def test_dense_ranks_follow_the_reference_on_random_rows(index_copy, encoder_dir, seed, k):
    index, nodes = index_copy
    rng = np.random.default_rng(seed)
    values = rng.standard_normal((nodes, D)).astype(np.float32)
    q = query_vector(encoder_dir, QUIET_QUERY)
    assert np.isfinite(q).all()
    # Two rows whose codes score highest but whose f16 values are NaN: the
    # exact score is NaN, which the total order puts above every number when
    # positive and below every number when negative.
    positive_nan, negative_nan = 7, nodes - 3
    values[[positive_nan, negative_nan]] = np.sign(q) * 3
    rows = DenseRows(rng.permutation(nodes), values)
    rows.halves[positive_nan] = np.float16(np.nan)
    rows.halves[negative_nan] = -np.float16(np.nan)
    write_dense_rows(index, encoder_dir, rows)

    pool = max(4 * k, 50)
    expected = dense_reference(rows, q, pool)
    assert len(expected) == pool
    assert expected[0] == int(rows.ids[positive_nan])
    assert int(rows.ids[negative_nan]) not in expected
    ranked = index_search_ranked(str(index), QUIET_QUERY, k=k)
    assert ranked["encoderStatus"] is None
    ranks = dense_ranks(ranked["fused"])
    for node_id, rank in ranks.items():
        assert expected[rank - 1] == node_id, (node_id, rank)
    # Only the vector and the dense channel rank nodes here, so the head of
    # the dense list reaches the fused list whole.
    head = k // 5
    assert sorted(ranks.values())[:head] == list(range(1, head + 1))
    # The explain lines show the same ranks.
    lines = index_search(str(index), QUIET_QUERY, k, True).splitlines()
    shown = {int(line.split("(id ")[1].split(";")[0]): int(line.split("dense#")[1].split(";")[0].rstrip(")"))
             for line in lines if "dense#" in line}
    assert shown == ranks


def lifted_target(base, index, encoder_dir, nodes, seed):
    """A node the other channels rank fifth in `base`, given the row of
    `index` (a copy of `base`) holding the tiny model's embedding of the query,
    the other rows small random values; its node id and the node that led
    without dense rows. (An opened index is kept open, so the order without
    dense rows is read from the copy that never gets them.)"""
    before = index_search_ranked(str(base), QUERY, k=5)
    assert before["encoderStatus"] is None and not dense_ranks(before["fused"])
    target = before["fused"][4]["id"]
    rng = np.random.default_rng(seed)
    values = 0.05 * rng.standard_normal((nodes, D)).astype(np.float32)
    ids = rng.permutation(nodes)
    values[int(np.nonzero(ids == target)[0][0])] = query_vector(encoder_dir, QUERY)
    write_dense_rows(index, encoder_dir, DenseRows(ids, values))
    return target, before["fused"][0]["id"]


def test_the_row_holding_the_querys_embedding_comes_first(built, index_copy, encoder_dir):
    index, nodes = index_copy
    target, _ = lifted_target(built[0], index, encoder_dir, nodes, 5)
    top = index_search_ranked(str(index), QUERY, k=5)["fused"][0]
    assert top["id"] == target
    assert {"channel": "dense", "rank": 1} in top["channels"]
    first = index_search(str(index), QUERY, 5, True).splitlines()[0]
    assert f"(id {target};" in first and "dense#1" in first


# ---- the index's switch -------------------------------------------------------

@pytest.mark.parametrize("switch, served", [(None, True), ("off\n", False), (" off \n", False), (" \n", True)])
def test_encoder_dir_off_turns_the_dense_channel_off_for_search_and_session(built, index_copy, encoder_dir,
                                                                              tmp_path, switch, served):
    index, nodes = index_copy
    target, leader = lifted_target(built[0], index, encoder_dir, nodes, 9)
    if switch is not None:
        # The user's file names the encoder too; the index's switch decides.
        (tmp_path / "home").mkdir()
        (tmp_path / "home" / "encoder.dir").write_text(f"{encoder_dir}\n")
        (index / "encoder.dir").write_text(switch)
    first = target if served else leader
    explained = index_search(str(index), QUERY, 5, True)
    assert ("dense#" in explained) == served
    assert f"(id {first};" in explained.splitlines()[0]
    ranked = index_search_ranked(str(index), QUERY, k=5)
    assert ranked["fused"][0]["id"] == first
    assert dense_ranks(ranked["fused"]).get(target) == (1 if served else None)
    hits = Index.open(str(index)).search(QUERY, k=5)
    assert hits[0]["id"] == first
    assert dense_ranks(hits).get(target) == (1 if served else None)
    if not served:
        assert not dense_ranks(hits)
