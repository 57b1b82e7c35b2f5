"""Opening an encoder directory and embedding query texts with it.

The test model is made here: random weights of the forward pass's reference
architecture (d 64, 4 heads, 2 layers, f 128) written by the `safetensors`
package as an all-F32 and an all-F16 file, a config.json, and a tokenizer.json
trained by the `tokenizers` package. Embeddings are compared with the numpy
reference of the forward pass run on the ids that the `tokenizers` package
gives. The module is reached through its internal `_encoder_embed` and
`_encoder_token_counts`.
"""

import json
import pathlib
import shutil

import numpy as np
import pytest
from safetensors.numpy import save_file
from tokenizers import Tokenizer, models, normalizers, pre_tokenizers, trainers

import tembic_py
from conftest import check_raises
from test_encoder_forward import BASE, D, EPS, HEADS, INNER, LAYERS, VOCAB, random_model, reference

SPECIAL = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
INSTRUCTION = "Represent this query for searching relevant code: "
BUDGET = 32

CORPUS = [
    INSTRUCTION + "open the parser and read the tree",
    "find every function that calls the encoder with a token budget",
    "where is the search index written to disk and read back",
    "the graph of a generation holds nodes, edges and their spans",
    "code search ranks each relevant file by the query words it holds",
] * 20

# config.json keys in file order, values as raw JSON texts.
CONFIG = {
    "model_type": '"nomic_bert"', "activation_function": '"swiglu"',
    "prenorm": "false", "causal": "false", "use_rms_norm": "false", "rotary_emb_interleaved": "false",
    "qkv_proj_bias": "false", "mlp_fc1_bias": "false", "mlp_fc2_bias": "false",
    "rotary_emb_fraction": "1.0",
    "n_embd": str(D), "n_head": str(HEADS), "n_layer": str(LAYERS), "n_inner": str(INNER),
    "vocab_size": str(VOCAB), "max_trained_positions": str(BUDGET),
    "layer_norm_epsilon": repr(EPS), "rotary_emb_base": repr(BASE),
}


def config_text(**changes):
    """config.json with keys replaced by raw JSON texts (None drops the key)."""
    items = dict(CONFIG)
    for key, raw in changes.items():
        if raw is None:
            items.pop(key, None)
        else:
            items[key] = raw
    return "{" + ", ".join(f'"{k}": {v}' for k, v in items.items()) + "}"


def tensors_of(model, vocab_rows=VOCAB):
    out = {
        "embeddings.word_embeddings.weight": model["embeddings.word_embeddings.weight"][:vocab_rows],
        "embeddings.token_type_embeddings.weight": model["embeddings.token_type_embeddings.weight"],
        "emb_ln.weight": model["emb_ln.weight"], "emb_ln.bias": model["emb_ln.bias"],
    }
    for i, layer in enumerate(model["layers"]):
        for suffix, value in layer.items():
            out[f"encoder.layers.{i}.{suffix}"] = value
    return out


def as_f16(model):
    """The model with every tensor rounded through f16, as the F16 file holds it."""
    def conv(value):
        if isinstance(value, np.ndarray):
            return value.astype(np.float16).astype(np.float32)
        if isinstance(value, list):
            return [{k: conv(v) for k, v in layer.items()} for layer in value]
        return value
    return {k: conv(v) for k, v in model.items()}


@pytest.fixture(scope="module")
def tokenizer_json():
    tok = Tokenizer(models.WordPiece(unk_token="[UNK]"))
    tok.normalizer = normalizers.BertNormalizer()
    tok.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
    tok.train_from_iterator(CORPUS, trainers.WordPieceTrainer(vocab_size=VOCAB, special_tokens=SPECIAL))
    assert tok.get_vocab_size() <= VOCAB
    return tok.to_str()


@pytest.fixture(scope="module")
def model():
    return random_model(21)


@pytest.fixture(scope="module")
def model_dirs(tmp_path_factory, tokenizer_json, model):
    """Two directories of one model: "f32" and "f16" weights files."""
    dirs = {}
    for name, dtype in (("f32", np.float32), ("f16", np.float16)):
        d = tmp_path_factory.mktemp(name)
        save_file({k: v.astype(dtype) for k, v in tensors_of(model).items()}, str(d / "model.safetensors"))
        (d / "config.json").write_text(config_text())
        (d / "tokenizer.json").write_text(tokenizer_json)
        dirs[name] = d
    return dirs


@pytest.fixture
def copy_dir(model_dirs, tmp_path):
    """A copy of the F32 directory, to change."""
    d = tmp_path / "encoder"
    shutil.copytree(model_dirs["f32"], d)
    return d


def ids_of(tokenizer_json, text):
    ref = Tokenizer.from_str(tokenizer_json)
    return [ref.token_to_id("[CLS]")] + ref.encode(text, add_special_tokens=False).ids + [ref.token_to_id("[SEP]")]


def expected_embedding(model, ids):
    row = reference(model, ids)
    return row / np.sqrt(np.sum(row * row))


def embed(directory, texts):
    return [np.frombuffer(b, dtype="<f4") for b in tembic_py._encoder_embed(str(directory), texts)]


def open_error(directory):
    with pytest.raises(ValueError) as info:
        tembic_py._encoder_embed(str(directory), [""])
    return str(info.value)


MODEL_TYPE = 'config.json: model_type must be "nomic_bert" for this implementation'
SEMANTICS = "config.json: {}=true is not a semantics this implementation reproduces"
REQUIRE_FALSE = ["prenorm", "causal", "use_rms_norm", "rotary_emb_interleaved", "qkv_proj_bias",
                 "mlp_fc1_bias", "mlp_fc2_bias"]

# (config.json text, the opening's message, or None when it opens)
CONFIG_CASES = [
    ("[1, 2]", MODEL_TYPE),
    ('"nomic_bert"', MODEL_TYPE),
    (config_text(model_type='"Nomic_Bert"'), MODEL_TYPE),
    (config_text(model_type='"nomic_bert "'), MODEL_TYPE),
    (config_text(model_type=None), MODEL_TYPE),
    (config_text(model_type="1"), MODEL_TYPE),
    (config_text(model_type='"x"', n_embd=None), MODEL_TYPE),
    (config_text(activation_function='"gelu"'),
     'config.json: activation_function must be "swiglu" for this implementation'),
    (config_text(activation_function=None),
     'config.json: activation_function must be "swiglu" for this implementation'),
    *[(config_text(**{key: "true"}), SEMANTICS.format(key)) for key in REQUIRE_FALSE],
    (config_text(prenorm="true", causal="true"), SEMANTICS.format("prenorm")),
    (config_text(mlp_fc2_bias="true", rotary_emb_fraction=None), SEMANTICS.format("mlp_fc2_bias")),
    (config_text(prenorm='"true"'), None),
    (config_text(prenorm="false"), None),
    (config_text(prenorm=None), None),
    (config_text(causal="null", use_rms_norm="1", qkv_proj_bias="[true]"), None),
    (config_text(rotary_emb_fraction="1"), None),
    (config_text(rotary_emb_fraction="1e0"), None),
    (config_text(rotary_emb_fraction="0.5"), "config.json: partial rotary fraction is not reproduced here"),
    (config_text(rotary_emb_fraction="1.0000001"), "config.json: partial rotary fraction is not reproduced here"),
    (config_text(rotary_emb_fraction=None), "config.json: missing float rotary_emb_fraction"),
    (config_text(rotary_emb_fraction='"1"'), "config.json: missing float rotary_emb_fraction"),
    (config_text(n_embd="768.0"), "config.json: missing numeric n_embd"),
    (config_text(n_embd="7.68e2"), "config.json: missing numeric n_embd"),
    (config_text(n_embd="-768"), "config.json: missing numeric n_embd"),
    (config_text(n_embd='"64"'), "config.json: missing numeric n_embd"),
    (config_text(n_head=None), "config.json: missing numeric n_head"),
    (config_text(n_layer="2.5"), "config.json: missing numeric n_layer"),
    (config_text(n_inner=None, vocab_size=None), "config.json: missing numeric n_inner"),
    (config_text(vocab_size="true"), "config.json: missing numeric vocab_size"),
    (config_text(max_trained_positions="65536"), None),
    (config_text(max_trained_positions="65537"), "config.json: max_trained_positions 65537 is above 65536"),
    (config_text(max_trained_positions="18446744073709551615"),
     "config.json: max_trained_positions 18446744073709551615 is above 65536"),
    (config_text(max_trained_positions="18446744073709551616"), "config.json: missing numeric max_trained_positions"),
    (config_text(max_trained_positions="3"), "config.json: degenerate position budget"),
    (config_text(max_trained_positions="0", layer_norm_epsilon=None), "config.json: degenerate position budget"),
    (config_text(max_trained_positions="4"), None),
    (config_text(layer_norm_epsilon=None), "config.json: missing float layer_norm_epsilon"),
    (config_text(layer_norm_epsilon='"1e-12"'), "config.json: missing float layer_norm_epsilon"),
    (config_text(layer_norm_epsilon="1", rotary_emb_base=None), "config.json: missing float rotary_emb_base"),
    (config_text(rotary_emb_base="10000"), None),
]


@pytest.mark.parametrize("text, message", CONFIG_CASES)
def test_config_checks(copy_dir, text, message):
    (copy_dir / "config.json").write_text(text)
    if message is None:
        (row,) = embed(copy_dir, ["x"])
        assert row.shape == (D,)
    else:
        assert open_error(copy_dir) == message


# What replaces the tokenizer or the weights file, beside a config.json
# lacking `layer_norm_epsilon` (checked only after both have loaded).
BROKEN_FILES = [
    ("tokenizer.json", '{"model": {"type": "BPE"}}', "tokenizer.json: model type is not WordPiece"),
    ("tokenizer.json", "{", "tokenizer.json parse: "),
    ("tokenizer.json", None, "tokenizer.json: "),
    ("model.safetensors", None, "weights "),
    ("model.safetensors", b"\x04\x00\x00\x00\x00\x00\x00\x00[1] ", "safetensors: header is not an object"),
    ("config.json", None, "config.json: "),
    ("config.json", '{"model_type": ', "config.json parse: "),
]


@pytest.mark.parametrize("name, content, message", BROKEN_FILES)
def test_file_failures_come_before_the_late_checks(copy_dir, name, content, message):
    (copy_dir / "config.json").write_text(config_text(layer_norm_epsilon=None))
    path = copy_dir / name
    if content is None:
        path.unlink()
    elif isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content)
    got = open_error(copy_dir)
    assert got.startswith(message) and len(got) >= len(message), got
    if message.endswith(": "):
        assert len(got) > len(message)  # the reader's own text follows


def test_binding_failure_ends_the_opening(copy_dir, model):
    tensors = tensors_of(model)
    tensors["encoder.layers.1.mlp.fc2.weight"] = np.ascontiguousarray(tensors["encoder.layers.1.mlp.fc2.weight"].T)
    del tensors["emb_ln.bias"]
    save_file(tensors, str(copy_dir / "model.safetensors"))
    assert open_error(copy_dir) == (
        f"safetensors: encoder.layers.1.mlp.fc2.weight has shape [{INNER}, {D}], expected [{D}, {INNER}]")


TEXTS = ["", "find the parser", "where is the search index written to disk and read back, the graph, code"]


@pytest.mark.parametrize("dtype", ["f32", "f16"])
def test_embeddings_match_the_reference(model_dirs, tokenizer_json, model, dtype):
    weights = model if dtype == "f32" else as_f16(model)
    rows = embed(model_dirs[dtype], TEXTS)
    for text, row in zip(TEXTS, rows):
        ids = ids_of(tokenizer_json, INSTRUCTION + text)
        assert len(ids) <= BUDGET
        expected = expected_embedding(weights, ids)
        assert row.shape == (D,)
        assert np.abs(row.astype(np.float64) - expected).max() <= 1e-4
        assert abs(np.sqrt(np.sum(row.astype(np.float64) ** 2)) - 1.0) <= 1e-6


def test_an_empty_query_is_the_instruction_alone(model_dirs, tokenizer_json, model):
    ids = ids_of(tokenizer_json, INSTRUCTION)
    assert len(ids) > 2
    (row,) = embed(model_dirs["f32"], [""])
    assert np.abs(row - expected_embedding(model, ids)).max() <= 1e-4


def words_to_length(tokenizer_json, length):
    """A text whose encoding with the instruction has `length` ids, and its ids."""
    word = "code"
    assert len(ids_of(tokenizer_json, word)) == 3  # one piece
    base = len(ids_of(tokenizer_json, INSTRUCTION))
    text = " ".join([word] * (length - base))
    ids = ids_of(tokenizer_json, INSTRUCTION + text)
    assert len(ids) == length
    return text, ids


def test_the_budget_cut_keeps_sep(model_dirs, tokenizer_json, model):
    text, ids = words_to_length(tokenizer_json, BUDGET + 10)
    (row,) = embed(model_dirs["f32"], [text])
    cut = ids[:BUDGET - 1] + [ids[-1]]
    assert np.abs(row - expected_embedding(model, cut)).max() <= 1e-4
    # a cut that drops [SEP] gives another vector
    assert np.abs(row - expected_embedding(model, ids[:BUDGET])).max() > 1e-3


def test_a_text_of_the_budget_passes_unchanged(model_dirs, tokenizer_json, model):
    text, ids = words_to_length(tokenizer_json, BUDGET)
    (row,) = embed(model_dirs["f32"], [text])
    assert np.abs(row - expected_embedding(model, ids)).max() <= 1e-4
    assert tembic_py._encoder_token_counts(str(model_dirs["f32"]), [INSTRUCTION + text]) == [BUDGET]


def test_token_counts(model_dirs, tokenizer_json):
    long_text = " ".join(["relevant code"] * 100)
    texts = ["", "find the parser", long_text, INSTRUCTION]
    expected = [2, len(ids_of(tokenizer_json, "find the parser")), BUDGET, len(ids_of(tokenizer_json, INSTRUCTION))]
    assert expected[1] > 2 and expected[3] < BUDGET
    assert tembic_py._encoder_token_counts(str(model_dirs["f32"]), texts) == expected


def test_a_token_beyond_the_vocabulary_fails_with_the_forward_message(copy_dir, tokenizer_json, model):
    rows = 20
    (copy_dir / "config.json").write_text(config_text(vocab_size=str(rows)))
    save_file(tensors_of(model, vocab_rows=rows), str(copy_dir / "model.safetensors"))
    first = next(i for i in ids_of(tokenizer_json, INSTRUCTION) if i >= rows)
    check_raises(lambda: tembic_py._encoder_embed(str(copy_dir), [""]), RuntimeError,
                 f"encoder: token id {first} outside the embedding table")


def test_hooks_are_internal():
    assert "_encoder_embed" not in tembic_py.__all__
    assert "_encoder_token_counts" not in tembic_py.__all__
