"""Encoder folders of a cloned index that once misled, stalled or sank a
search: bytes that are not UTF-8, a word limit and a position budget out of
all proportion, sparse F16 weights that do not fit the architecture, and an
architecture that cannot embed anything.

Each case names its folder in the index's own encoder.dir and runs in a
child interpreter under a 3 GiB address-space limit and a 10 s deadline: a
crash, a memory failure or a stall fails its test. The child searches the
index and embeds one text with the folder, and prints what it got as JSON.
Every hostile file is written here (`write_weights`), sparse where it is
large, so it costs nothing on disk.
"""

import json
import os
import shutil
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tembic_py
from conftest import SANITIZED, memory_cap_line, write_dated_tree
from test_encoder_dir import config_text, model, model_dirs, tensors_of, tokenizer_json  # noqa: F401
from test_encoder_forward import D

ADDRESS_SPACE = 3 << 30
# A watchdog: under the sanitizers every step is several times slower.
DEADLINE_SECONDS = 60 if SANITIZED else 10
SPARSE_BYTES = 3 << 29  # 1.5 GiB
LONG_NAME = "a" * 4000

FILES = {
    "search/index.py": "def read_index(disk):\n    return disk\n\n\ndef write_index(tree):\n    return tree\n",
    "graph/nodes.py": "def graph_nodes(generation):\n    return generation\n",
    "parse/long.py": f"def {LONG_NAME}(parser):\n    return parser\n\n\ndef open_parser(file):\n    return file\n",
}


def write_weights(path, tensors, dtype="F32", length=None):
    """A weights file of (name, shape, values or None) tensors laid end to end;
    values None are zeros that are not written: with `length` the file is
    extended to that many bytes, sparse."""
    size = {"F32": 4, "F16": 2}[dtype]
    header, offset = {}, 0
    for name, shape, _ in tensors:
        n = int(np.prod(shape, dtype=np.uint64)) * size
        header[name] = {"dtype": dtype, "shape": list(shape), "data_offsets": [offset, offset + n]}
        offset += n
    text = json.dumps(header, separators=(",", ":"))
    text += " " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text.encode())
        start = f.tell()
        for name, shape, values in tensors:
            n = int(np.prod(shape, dtype=np.uint64)) * size
            if values is not None:
                f.seek(start + header[name]["data_offsets"][0])
                f.write(np.asarray(values, dtype="<f4" if dtype == "F32" else "<f2").tobytes())
        f.truncate(max(start + offset, length or 0))


def model_tensors(model):  # noqa: F811
    return [(name, value.shape, value) for name, value in sorted(tensors_of(model).items())]


def insert_ff(text):
    """`text` with a 0xFF byte inside its first JSON string."""
    raw = text.encode()
    quote = raw.index(b'"') + 1
    return raw[:quote] + b"\xff" + raw[quote:]


def tokenizer_with(tokenizer_json, **model_keys):  # noqa: F811
    doc = json.loads(tokenizer_json)
    doc["model"].update(model_keys)
    return json.dumps(doc)


# name -> how the folder differs from the tiny F32 encoder (a function of
# the folder, the model and the tokenizer text), and what the child must see:
# the status after "encoder disabled: " (None: the encoder serves the search)
# and the embedding's outcome ("ok" or the exception's class and text).
def hostile_tokenizer_byte(d, model, tok):  # noqa: F811
    (d / "tokenizer.json").write_bytes(insert_ff(tok))


def hostile_config_byte(d, model, tok):  # noqa: F811
    (d / "config.json").write_bytes(insert_ff(config_text()))


def huge_word_limit(d, model, tok):  # noqa: F811
    (d / "tokenizer.json").write_text(tokenizer_with(tok, max_input_chars_per_word=10**18))


def huge_budget(d, model, tok):  # noqa: F811
    (d / "config.json").write_text(config_text(max_trained_positions=str(2**64 - 1)))


def sparse_f16_without_the_architecture(d, model, tok):  # noqa: F811
    write_weights(d / "model.safetensors", [("junk", [SPARSE_BYTES // 2], None)], "F16")


def sparse_f16_beyond_the_architecture(d, model, tok):  # noqa: F811
    write_weights(d / "model.safetensors", model_tensors(model) + [("junk", [SPARSE_BYTES // 2], None)], "F16")


def sparse_f16_of_a_huge_vocabulary(d, model, tok):  # noqa: F811
    # Exactly the architecture, with a word table of 1.5 GiB: widened, it
    # would take 3 GiB beside the mapping.
    rows = SPARSE_BYTES // (2 * D)
    (d / "config.json").write_text(config_text(vocab_size=str(rows)))
    word_table = "embeddings.word_embeddings.weight"
    tensors = [(n, (rows, D), None) if n == word_table else (n, s, v) for n, s, v in model_tensors(model)]
    write_weights(d / "model.safetensors", tensors, "F16")


def no_heads(d, model, tok):  # noqa: F811
    (d / "config.json").write_text(config_text(n_head="0"))


def heads_not_dividing(d, model, tok):  # noqa: F811
    (d / "config.json").write_text(config_text(n_head="3"))


def odd_head_width(d, model, tok):  # noqa: F811
    (d / "config.json").write_text(config_text(n_head=str(D)))


CASES = [
    (hostile_tokenizer_byte, "tokenizer.json parse: ", "\\x{ff}"),
    (hostile_config_byte, "config.json parse: ", "\\x{ff}"),
    (huge_word_limit, None, None),
    (huge_budget, "config.json: max_trained_positions 18446744073709551615 is above 65536", ""),
    (sparse_f16_without_the_architecture, "safetensors: no tensor named encoder.layers.0.attn.Wqkv.weight", ""),
    (sparse_f16_beyond_the_architecture, "safetensors: tensor junk is not one of the architecture's", ""),
    # The refusal comes from the address-space cap, which the sanitizer's
    # shadow memory leaves no room for.
    pytest.param(sparse_f16_of_a_huge_vocabulary, "safetensors: no memory to widen ", " F16 values",
                 marks=pytest.mark.skipif(SANITIZED, reason="needs an address-space cap")),
    (no_heads, "encoder: degenerate architecture constants", ""),
    (heads_not_dividing, "encoder: degenerate architecture constants", ""),
    (odd_head_width, "encoder: rotary needs an even head dim", ""),
]

CHILD = """
import json, resource, sys, tembic_py
exec(sys.argv[1])
index, encoder, query, text = sys.argv[2:6]
def attempt(call):
    try:
        return ["ok", call()]
    except Exception as e:
        return [type(e).__name__, str(e)]
ranked = attempt(lambda: tembic_py.index_search_ranked(index, query, k=10))
if ranked[0] == "ok":
    r = ranked[1]
    ranked = ["ok", {"status": r["encoderStatus"], "reranked": r["reranked"] is not None,
                     "names": [h["name"] for h in r["fused"]]}]
embedded = attempt(lambda: len(tembic_py._encoder_embed(encoder, [text])[0]))
print(json.dumps({"ranked": ranked, "embedded": embedded}))
"""


@pytest.fixture(scope="module")
def cloned_index(tmp_path_factory):
    root = tmp_path_factory.mktemp("clone")
    write_dated_tree(root / "src", FILES)
    tembic_py.index_build(str(root / "src"), str(root / "index"))
    return root / "index"


def run_capped(index, encoder, query, text):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(tembic_py.__file__), env.get("PYTHONPATH", "")])
    try:
        cap = memory_cap_line(env, ADDRESS_SPACE)
        done = subprocess.run([sys.executable, "-c", CHILD, cap, str(index), str(encoder), query, text],
                              env=env, capture_output=True, text=True, timeout=DEADLINE_SECONDS)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the search or the embedding was still running after {DEADLINE_SECONDS} s")
    assert done.returncode == 0, f"child died ({done.returncode}): {done.stderr[-2000:]}"
    return json.loads(done.stdout)


@pytest.mark.parametrize("make, status_start, status_part", CASES,
                         ids=[(c.values if hasattr(c, "values") else c)[0].__name__ for c in CASES])
def test_hostile_encoder_folder(cloned_index, model_dirs, model, tokenizer_json, tmp_path, monkeypatch,  # noqa: F811
                                make, status_start, status_part):
    monkeypatch.setenv("TEMBIC_HOME", str(tmp_path / "home"))
    folder = tmp_path / "encoder"
    shutil.copytree(model_dirs["f32"], folder)
    make(folder, model, tokenizer_json)
    (cloned_index / "encoder.dir").write_text(f"{folder}\n")
    try:
        got = run_capped(cloned_index, folder, LONG_NAME, "b" * 20000)
    finally:
        (cloned_index / "encoder.dir").unlink()
    assert got["ranked"][0] == "ok", got["ranked"]
    ranked = got["ranked"][1]
    assert LONG_NAME in ranked["names"]
    if status_start is None:
        assert ranked["status"] is None
        assert ranked["reranked"]
        assert got["embedded"] == ["ok", 4 * D]  # f32 bytes
        return
    prefix = "encoder disabled: " + status_start
    assert ranked["status"].startswith(prefix) and status_part in ranked["status"][len(prefix):], ranked["status"]
    assert ranked["status"].endswith(f" ({folder})")
    assert not ranked["reranked"]
    kind, message = got["embedded"]
    assert kind == "ValueError" and message.startswith(status_start) and status_part in message, got["embedded"]
