"""The encoder's forward pass against a float64 reference written with numpy
from the description of the pass: post-norm layers with a fused
query-key-value projection, half-split rotary positions, bidirectional
attention within each sequence and a SwiGLU block, pooled at the first token.
The pass runs through the module's internal `_encoder_forward`."""

import numpy as np
import pytest

import tembic_py
from conftest import check_raises

D, HEADS, INNER, VOCAB, LAYERS = 64, 4, 128, 300, 2
EPS, BASE = 1e-12, 10000.0


def random_model(seed):
    rng = np.random.default_rng(seed)

    def mat(rows, cols):
        return (rng.standard_normal((rows, cols)) / np.sqrt(cols)).astype(np.float32)

    def vec(centre, spread, n=D):
        return (centre + spread * rng.standard_normal(n)).astype(np.float32)

    model = {
        "n_embd": D, "n_head": HEADS, "n_inner": INNER, "vocab_size": VOCAB,
        "layer_norm_epsilon": EPS, "rotary_emb_base": BASE,
        "embeddings.word_embeddings.weight": rng.standard_normal((VOCAB, D)).astype(np.float32),
        "embeddings.token_type_embeddings.weight": (0.1 * rng.standard_normal((2, D))).astype(np.float32),
        "emb_ln.weight": vec(1.0, 0.1), "emb_ln.bias": vec(0.0, 0.1),
        "layers": [],
    }
    for _ in range(LAYERS):
        model["layers"].append({
            "attn.Wqkv.weight": mat(3 * D, D), "attn.out_proj.weight": mat(D, D),
            "norm1.weight": vec(1.0, 0.1), "norm1.bias": vec(0.0, 0.1),
            "norm2.weight": vec(1.0, 0.1), "norm2.bias": vec(0.0, 0.1),
            "mlp.fc11.weight": mat(INNER, D), "mlp.fc12.weight": mat(INNER, D),
            "mlp.fc2.weight": mat(D, INNER),
        })
    return model


def as_bytes(model):
    def conv(value):
        if isinstance(value, np.ndarray):
            return value.astype("<f4").tobytes()
        if isinstance(value, list):
            return [{k: conv(v) for k, v in layer.items()} for layer in value]
        return value
    return {k: conv(v) for k, v in model.items()}


def layer_norm(x, weight, bias):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return bias.astype(np.float64) + weight.astype(np.float64) * ((x - mean) / np.sqrt(var + EPS))


def rotate(x, cos, sin):
    # x: positions × heads × head_dim; the first half pairs with the second.
    half = x.shape[-1] // 2
    a, b = x[..., :half], x[..., half:]
    c, s = cos[:, None, :], sin[:, None, :]
    return np.concatenate([c * a - s * b, s * a + c * b], axis=-1)


def reference(model, sequence):
    f64 = lambda a: a.astype(np.float64)
    head_dim = D // HEADS
    half = head_dim // 2
    n = len(sequence)
    x = f64(model["embeddings.word_embeddings.weight"][sequence]) + f64(model["embeddings.token_type_embeddings.weight"][0])
    x = layer_norm(x, model["emb_ln.weight"], model["emb_ln.bias"])
    inv = 1.0 / BASE ** (2.0 * np.arange(half) / head_dim)
    angles = np.outer(np.arange(n), inv)
    cos, sin = np.cos(angles), np.sin(angles)
    for layer in model["layers"]:
        qkv = x @ f64(layer["attn.Wqkv.weight"]).T
        q, k, v = (qkv[:, i * D:(i + 1) * D].reshape(n, HEADS, head_dim) for i in range(3))
        q, k = rotate(q, cos, sin), rotate(k, cos, sin)
        scores = np.einsum("phd,jhd->hpj", q, k) / np.sqrt(head_dim)
        weights = np.exp(scores - scores.max(axis=-1, keepdims=True))
        weights /= weights.sum(axis=-1, keepdims=True)
        context = np.einsum("hpj,jhd->phd", weights, v).reshape(n, D)
        x = layer_norm(x + context @ f64(layer["attn.out_proj.weight"]).T, layer["norm1.weight"], layer["norm1.bias"])
        up = x @ f64(layer["mlp.fc11.weight"]).T
        gate = x @ f64(layer["mlp.fc12.weight"]).T
        up = up * (gate / (1.0 + np.exp(-gate)))
        x = layer_norm(x + up @ f64(layer["mlp.fc2.weight"]).T, layer["norm2.weight"], layer["norm2.bias"])
    return x[0]


@pytest.mark.parametrize("seed", range(6))
def test_forward_pass_matches_the_float64_reference(seed):
    model = random_model(seed)
    rng = np.random.default_rng(1000 + seed)
    batch = [rng.integers(0, VOCAB, size=int(rng.integers(1, 41))).tolist()
             for _ in range(int(rng.integers(1, 4)))]
    if seed == 0:
        batch = [[VOCAB - 1], rng.integers(0, VOCAB, size=40).tolist(), [0, VOCAB - 1]]
    rows = tembic_py._encoder_forward(as_bytes(model), batch)
    assert len(rows) == len(batch)
    for row, sequence in zip(rows, batch):
        expected = reference(model, sequence)
        got = np.array(row, dtype=np.float64)
        assert got.shape == (D,)
        assert np.all(np.isfinite(got))
        bound = 1e-4 * np.abs(expected).max()
        assert np.abs(got - expected).max() <= bound, (len(sequence), np.abs(got - expected).max(), bound)


def test_rows_are_float32_and_match_separate_calls():
    model = as_bytes(random_model(9))
    batch = [[5, 6, 7], [8], [1, 2, 3, 4, 5, 6]]
    together = tembic_py._encoder_forward(model, batch)
    for row, sequence in zip(together, batch):
        assert row == tembic_py._encoder_forward(model, [sequence])[0]
        assert np.array_equal(np.array(row, dtype=np.float32).astype(np.float64), np.array(row))


@pytest.mark.parametrize(
    "change, batch, message",
    [
        ({}, [[1, VOCAB]], f"encoder: token id {VOCAB} outside the embedding table"),
        ({}, [[VOCAB + 1], []], f"encoder: token id {VOCAB + 1} outside the embedding table"),
        ({}, [[1], []], "encoder: empty token sequence"),
        ({"n_head": 3}, [], "encoder: degenerate architecture constants"),
        ({"n_head": 64}, [], "encoder: rotary needs an even head dim"),
    ],
)
def test_refusals_carry_the_pass_messages(change, batch, message):
    model = as_bytes(random_model(0))
    model.update(change)
    check_raises(lambda: tembic_py._encoder_forward(model, batch), RuntimeError, message)


def test_empty_batch_gives_no_rows():
    assert tembic_py._encoder_forward(as_bytes(random_model(0)), []) == []


def test_a_tensor_of_the_wrong_length_is_refused():
    model = as_bytes(random_model(0))
    model["layers"][1]["mlp.fc2.weight"] = model["layers"][1]["mlp.fc2.weight"][:-4]
    check_raises(lambda: tembic_py._encoder_forward(model, [[1]]), ValueError,
                 f"mlp.fc2.weight: {D * INNER * 4 - 4} bytes, expected {D * INNER} values")
