"""Query embedding at full size beside PyTorch f32 on the same weights.

Makes (once) a full-size encoder directory under --cache: random weights of
d 768, 12 heads, 12 layers, f 3072, a vocabulary of 30528 rows and a position
budget of 512, written by the `safetensors` package, a config.json, and a
tokenizer.json trained by the `tokenizers` package on this repository's
sources. Then, for query texts of 16, 128 and 512 token ids (the instruction,
[CLS] and [SEP] included), it times `embed_text` (through the module's
internal `_encoder_embed`, the opening's own cost measured apart and taken
off) and a PyTorch f32 model written from the same description (post-norm
layers, fused query-key-value projection, half-split rotary positions,
bidirectional attention, SwiGLU, first-token pooling, unit length), each on
1 thread and on every logical processor (a child process per setting, its
processor affinity set, PyTorch's thread count set to match; the module's
pool follows the affinity). It prints tokens per second and the ratio
module / PyTorch per setting, and the largest difference between the two
embeddings.

    python3 -m venv /work/cache/e3-bench/venv
    /work/cache/e3-bench/venv/bin/pip install -r bench/python/requirements.txt
    PYTHONPATH=build/py /work/cache/e3-bench/venv/bin/python bench/python/encoder_embed_bench.py \\
        --cache /work/cache/e3-bench
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import time

import numpy as np

D, HEADS, LAYERS, INNER, VOCAB, BUDGET = 768, 12, 12, 3072, 30528, 512
EPS, BASE = 1e-12, 10000.0
INSTRUCTION = "Represent this query for searching relevant code: "
SPECIAL = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
LENGTHS = [16, 128, BUDGET]
REPO = pathlib.Path(__file__).resolve().parents[2]


def make_model(directory):
    from safetensors.numpy import save_file
    from tokenizers import Tokenizer, models, normalizers, pre_tokenizers, trainers

    directory.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(5)

    def mat(rows, cols):
        return (rng.standard_normal((rows, cols), dtype=np.float32) / np.float32(np.sqrt(cols))).astype(np.float32)

    def vec(centre):
        return (centre + 0.1 * rng.standard_normal(D, dtype=np.float32)).astype(np.float32)

    tensors = {
        "embeddings.word_embeddings.weight": rng.standard_normal((VOCAB, D), dtype=np.float32),
        "embeddings.token_type_embeddings.weight": (0.1 * rng.standard_normal((2, D), dtype=np.float32)),
        "emb_ln.weight": vec(1.0), "emb_ln.bias": vec(0.0),
    }
    for i in range(LAYERS):
        p = f"encoder.layers.{i}."
        tensors.update({
            p + "attn.Wqkv.weight": mat(3 * D, D), p + "attn.out_proj.weight": mat(D, D),
            p + "norm1.weight": vec(1.0), p + "norm1.bias": vec(0.0),
            p + "norm2.weight": vec(1.0), p + "norm2.bias": vec(0.0),
            p + "mlp.fc11.weight": mat(INNER, D), p + "mlp.fc12.weight": mat(INNER, D),
            p + "mlp.fc2.weight": mat(D, INNER),
        })
    save_file(tensors, str(directory / "model.safetensors"))

    lines = []
    for path in sorted((REPO / "src").rglob("*")):
        if path.suffix in (".cpp", ".h", ".md"):
            lines.extend(path.read_text(errors="replace").splitlines())
    tok = Tokenizer(models.WordPiece(unk_token="[UNK]"))
    tok.normalizer = normalizers.BertNormalizer()
    tok.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
    tok.train_from_iterator(lines, trainers.WordPieceTrainer(vocab_size=VOCAB, special_tokens=SPECIAL))
    assert tok.get_vocab_size() <= VOCAB
    tok.save(str(directory / "tokenizer.json"))

    config = {
        "model_type": "nomic_bert", "activation_function": "swiglu", "prenorm": False, "causal": False,
        "use_rms_norm": False, "rotary_emb_interleaved": False, "qkv_proj_bias": False,
        "mlp_fc1_bias": False, "mlp_fc2_bias": False, "rotary_emb_fraction": 1.0,
        "n_embd": D, "n_head": HEADS, "n_layer": LAYERS, "n_inner": INNER, "vocab_size": VOCAB,
        "max_trained_positions": BUDGET, "layer_norm_epsilon": EPS, "rotary_emb_base": BASE,
    }
    (directory / "config.json").write_text(json.dumps(config, indent=1))


def query_texts(directory):
    """Texts whose encodings with the instruction have LENGTHS ids, and those ids."""
    from tokenizers import Tokenizer

    tok = Tokenizer.from_file(str(directory / "tokenizer.json"))
    cls, sep = tok.token_to_id("[CLS]"), tok.token_to_id("[SEP]")

    def ids(text):
        return [cls] + tok.encode(text, add_special_tokens=False).ids + [sep]

    word = next(w for w in ("code", "the", "index", "node") if len(ids(w)) == 3)
    base = len(ids(INSTRUCTION))
    out = []
    for n in LENGTHS:
        text = " ".join([word] * (n - base))
        assert len(ids(INSTRUCTION + text)) == n
        out.append((text, ids(INSTRUCTION + text)))
    return out


def torch_model(directory):
    import torch
    from safetensors.torch import load_file

    w = load_file(str(directory / "model.safetensors"))
    head_dim = D // HEADS
    half = head_dim // 2
    inv = 1.0 / (BASE ** (torch.arange(half, dtype=torch.float64) * 2.0 / head_dim))

    def embed(ids):
        n = len(ids)
        angles = torch.outer(torch.arange(n, dtype=torch.float64), inv)
        cos, sin = torch.cos(angles).float()[:, None, :], torch.sin(angles).float()[:, None, :]

        def rotate(x):
            a, b = x[..., :half], x[..., half:]
            return torch.cat([cos * a - sin * b, sin * a + cos * b], dim=-1)

        x = w["embeddings.word_embeddings.weight"][torch.tensor(ids)] + w["embeddings.token_type_embeddings.weight"][0]
        x = torch.nn.functional.layer_norm(x, (D,), w["emb_ln.weight"], w["emb_ln.bias"], EPS)
        for i in range(LAYERS):
            p = f"encoder.layers.{i}."
            qkv = x @ w[p + "attn.Wqkv.weight"].T
            q, k, v = (t.reshape(n, HEADS, head_dim) for t in qkv.split(D, dim=-1))
            q, k = rotate(q), rotate(k)
            scores = torch.einsum("phd,jhd->hpj", q, k) / (head_dim ** 0.5)
            context = torch.einsum("hpj,jhd->phd", torch.softmax(scores, dim=-1), v).reshape(n, D)
            x = torch.nn.functional.layer_norm(x + context @ w[p + "attn.out_proj.weight"].T, (D,),
                                               w[p + "norm1.weight"], w[p + "norm1.bias"], EPS)
            up = (x @ w[p + "mlp.fc11.weight"].T) * torch.nn.functional.silu(x @ w[p + "mlp.fc12.weight"].T)
            x = torch.nn.functional.layer_norm(x + up @ w[p + "mlp.fc2.weight"].T, (D,),
                                               w[p + "norm2.weight"], w[p + "norm2.bias"], EPS)
        row = x[0]
        return row / torch.linalg.vector_norm(row)

    return embed


def best_of(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def child(directory, threads, repeats):
    """Times one setting in this process; prints one JSON line."""
    import tembic_py
    import torch

    torch.set_num_threads(threads)
    texts = query_texts(directory)
    path = str(directory)
    opening = best_of(lambda: tembic_py._encoder_token_counts(path, [""]), repeats)
    embed = torch_model(directory)
    result = {"threads": threads, "rows": []}
    for (text, ids), n in zip(texts, LENGTHS):
        assert tembic_py._encoder_token_counts(path, [INSTRUCTION + text]) == [n]
        ours = np.frombuffer(tembic_py._encoder_embed(path, [text])[0], dtype="<f4")
        ours_s = max(best_of(lambda: tembic_py._encoder_embed(path, [text]), repeats) - opening, 1e-9)
        with torch.inference_mode():
            theirs = embed(ids).numpy()
            theirs_s = best_of(lambda: embed(ids), repeats)
        result["rows"].append({"tokens": n, "ours_s": ours_s, "torch_s": theirs_s,
                               "max_diff": float(np.abs(ours - theirs).max())})
    print(json.dumps(result))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cache", required=True, type=pathlib.Path)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--child-threads", type=int)
    args = parser.parse_args()
    directory = args.cache / "model"
    if args.child_threads:
        child(directory, args.child_threads, args.repeats)
        return
    if not (directory / "config.json").exists():
        make_model(directory)
    cpus = sorted(os.sched_getaffinity(0))
    for threads in (1, len(cpus)):
        env = dict(os.environ)
        out = subprocess.run(
            [sys.executable, __file__, "--cache", str(args.cache), "--repeats", str(args.repeats),
             "--child-threads", str(threads)],
            env=env, check=True, capture_output=True, text=True,
            preexec_fn=lambda t=threads: os.sched_setaffinity(0, cpus[:t])).stdout
        result = json.loads(out.strip().splitlines()[-1])
        for row in result["rows"]:
            ours, theirs = row["tokens"] / row["ours_s"], row["tokens"] / row["torch_s"]
            print(f"threads {threads:2d}  tokens {row['tokens']:4d}  embed_text {ours:9.1f} tok/s  "
                  f"torch f32 {theirs:9.1f} tok/s  ratio {ours / theirs:6.3f}  max |diff| {row['max_diff']:.2e}")


if __name__ == "__main__":
    main()
