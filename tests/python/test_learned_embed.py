"""The learned static embedder against a reference written with numpy from
the description of the embedder, on random models of both gram modes and on
texts drawn from the identifiers of a real tree (the Python standard
library's sources). The model files are written here, independently of the
native test writer, and embedded through the module's internal
`_learned_embed`; `_xxh3_128` gives the trailer.

The native embedder and the reference take the same f32 steps in the same
order; they differ only in the order of the f64 sums (numpy's pairwise dot
products), which moves a component by at most a few f32 units in the last
place. The stated tolerance is 2e-6 on each component of a unit vector."""

import io
import math
import random
import sysconfig
import tokenize
import unicodedata
from pathlib import Path

import numpy as np
import pytest

import tembic_py

TOLERANCE = 2e-6
FNV_BASIS, FNV_PRIME = 0xCBF29CE484222325, 0x100000001B3
VOCABULARY, HASHED = 0, 1


# --- the model file -----------------------------------------------------

def model_bytes(m):
    """The bytes of "ann.model.bin" for the model `m` (a dict)."""
    vocabulary = m["mode"] == VOCABULARY
    d = m["dim"]
    terms, grams = m["terms"], m["grams"]
    words = sorted(m["words"], key=lambda w: w[0].encode())
    out = io.BytesIO()
    header = np.zeros(1, dtype=[
        ("magic", "S4"), ("version", "<u4"), ("dim", "<u4"), ("terms", "<u4"), ("mode", "<u4"),
        ("p", "<u4"), ("q", "<u4"), ("reserved", "<u4"), ("grams", "<u8"), ("words", "<u8"),
        ("a", "<f8")])
    header[0] = (b"TMD1", 3, d, len(terms), m["mode"], len(m["token_components"]),
                 len(m["text_components"]), 0, len(grams), len(words), m["a"])
    out.write(header.tobytes())
    out.write(np.array([f for _, f in words], dtype="<f8").tobytes())
    f32 = [np.array([row for _, row in terms], dtype="<f4").reshape(-1),
           np.array([row for _, row in grams], dtype="<f4").reshape(-1),
           np.asarray(m["mean"], dtype="<f4"),
           np.asarray(m["token_components"], dtype="<f4").reshape(-1),
           np.asarray(m["text_weights"], dtype="<f4"),
           np.asarray(m["text_components"], dtype="<f4").reshape(-1)]
    for section in f32:
        out.write(section.tobytes())
    if sum(s.size for s in f32) % 2:
        out.write(bytes(4))

    def offsets(texts):
        ends = np.cumsum([0] + [len(t.encode()) for t in texts])
        return ends.astype("<u8").tobytes()

    def order(entries):
        return np.array(sorted(range(len(entries)), key=lambda r: entries[r][0].encode()),
                        dtype="<u4").tobytes()

    out.write(offsets([t for t, _ in terms]))
    if vocabulary:
        out.write(offsets([g for g, _ in grams]))
    out.write(offsets([w for w, _ in words]))
    out.write(order(terms))
    if vocabulary:
        out.write(order(grams))
    out.write(b"".join(t.encode() for t, _ in terms))
    if vocabulary:
        out.write(b"".join(g.encode() for g, _ in grams))
    out.write(b"".join(w.encode() for w, _ in words))
    body = out.getvalue()
    return body + tembic_py._xxh3_128(body)


# --- the reference --------------------------------------------------------

def is_word_char(ch):
    return ch.isalpha() or unicodedata.category(ch) in ("Nd", "Nl", "No")


def split_words(text):
    words, current, after_lower_or_numeric = [], None, False
    for ch in text:
        if not is_word_char(ch):
            if current is not None:
                words.append(current)
            current = None
            continue
        if ch.isupper() and current is not None and after_lower_or_numeric:
            words.append(current)
            current = None
        current = (current or "") + ch.lower()
        after_lower_or_numeric = ch.islower() or unicodedata.category(ch) in ("Nd", "Nl", "No")
    if current is not None:
        words.append(current)
    return words


def char_ngrams(word):
    wrapped = "<" + word + ">"
    return [wrapped[i:i + n] for n in range(3, 7) for i in range(len(wrapped) - n + 1)
            if n != len(wrapped)]


def fnv1a(text):
    h = FNV_BASIS
    for b in text.encode():
        h = ((h ^ b) * FNV_PRIME) % (1 << 64)
    return h


def dot64(x, y):
    return float(np.dot(x.astype(np.float64), y.astype(np.float64)))


def normalized(v):
    """v times (f32)(1 / sqrt(s)), or None when s is 0 or its root not finite."""
    s = dot64(v, v)
    if not s > 0 or not math.isfinite(math.sqrt(s)):
        return None
    return v * np.float32(1.0 / math.sqrt(s))


class Reference:
    def __init__(self, m):
        self.m = m
        self.d = m["dim"]
        self.term_row = {t: np.asarray(r, dtype=np.float32) for t, r in m["terms"]}
        self.gram_rows = [np.asarray(r, dtype=np.float32) for _, r in m["grams"]]
        self.gram_row = {g: self.gram_rows[i] for i, (g, _) in enumerate(m["grams"])}
        self.freq = dict(m["words"])
        self.mean = np.asarray(m["mean"], dtype=np.float32)
        self.token = [np.asarray(c, dtype=np.float32) for c in m["token_components"]]
        self.text = [np.asarray(c, dtype=np.float32) for c in m["text_components"]]
        self.weights = np.asarray(m["text_weights"], dtype=np.float32)

    def word_vector(self, word):
        if word in self.term_row:
            return self.term_row[word].copy()
        v = np.zeros(self.d, dtype=np.float32)
        for g in char_ngrams(word):
            if self.m["mode"] == HASHED:
                if self.gram_rows:
                    v = v + self.gram_rows[fnv1a(g) % len(self.gram_rows)]
            elif g in self.gram_row:
                v = v + self.gram_row[g]
        return v

    def embed(self, text):
        words = split_words(text)
        out = np.zeros(self.d, dtype=np.float32)
        if not words:
            return out
        contributing = 0
        for word in words:
            v = self.word_vector(word)
            if not np.any(v != 0):
                continue
            v = v - self.mean
            for c in self.token:
                x = dot64(c, v)
                v = v - (c.astype(np.float64) * x).astype(np.float32)
            v = normalized(v)
            if v is None:
                continue
            a = self.m["a"]
            weight = np.float32(a / (self.freq[word] + 0.5 * a)) if word in self.freq else np.float32(2)
            out = out + v * weight
            contributing += 1
        if contributing == 0:
            return np.zeros(self.d, dtype=np.float32)
        out = out * (np.float32(1) / np.float32(len(words)))
        for r, w in zip(self.text, self.weights):
            c = dot64(r, out)
            out = out - (r.astype(np.float64) * (float(w) * c)).astype(np.float32)
        done = normalized(out)
        return np.zeros(self.d, dtype=np.float32) if done is None else done


# --- texts and models -------------------------------------------------------

def tree_identifiers():
    """The distinct identifiers of a few packages of the standard library,
    in file and token order."""
    root = Path(sysconfig.get_paths()["stdlib"])
    seen, names = set(), []
    for package in ("json", "email", "asyncio", "unittest", "http"):
        for path in sorted((root / package).glob("*.py")):
            with path.open("rb") as f:
                try:
                    for tok in tokenize.tokenize(f.readline):
                        if tok.type == tokenize.NAME and tok.string not in seen:
                            seen.add(tok.string)
                            names.append(tok.string)
                except (tokenize.TokenError, SyntaxError):
                    continue
    return names


IDENTIFIERS = tree_identifiers()


def texts(seed, count=400):
    rng = random.Random(seed)
    joins = [" ", ".", "(", ", ", "::", "  ", "->"]
    out = ["", "  ", "()", "x", "parseJSONValue", "UTF8Decoder", "snake_case_name"]
    for _ in range(count):
        parts = rng.sample(IDENTIFIERS, rng.randint(1, 4))
        out.append(rng.choice(joins).join(parts))
    return out


def random_model(seed, mode, dim=32):
    rng = np.random.default_rng(seed)
    words = sorted({w for name in IDENTIFIERS for w in split_words(name)})
    picked = rng.permutation(len(words))
    terms = [words[i] for i in picked[:300]]
    unknown = [words[i] for i in picked[300:]]
    if mode == VOCABULARY:
        grams = sorted({g for w in unknown[:200] for g in char_ngrams(w)})
        grams = [grams[i] for i in rng.permutation(len(grams))[:600]]
    else:
        grams = [""] * 97
    table = [words[i] for i in rng.permutation(len(words))[:400]]

    def unit(n):
        x = rng.standard_normal((n, dim))
        return (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)

    a = 1e-3
    return {
        "dim": dim, "mode": mode, "a": a,
        "terms": [(t, rng.standard_normal(dim).astype(np.float32)) for t in terms],
        "grams": [(g, rng.standard_normal(dim).astype(np.float32)) for g in grams],
        "words": [(w, float(rng.uniform(1e-6, 4 * a))) for w in table],
        "mean": (0.1 * rng.standard_normal(dim)).astype(np.float32),
        "token_components": unit(2),
        "text_weights": rng.uniform(0, 1, 3).astype(np.float32),
        "text_components": unit(3),
    }


def native_rows(tmp_path, model, batch):
    path = tmp_path / "ann.model.bin"
    path.write_bytes(model_bytes(model))
    return [np.frombuffer(b, dtype="<f4") for b in tembic_py._learned_embed(str(path), batch)]


@pytest.mark.parametrize("mode,seed", [(VOCABULARY, 1), (VOCABULARY, 2), (HASHED, 3), (HASHED, 4)])
def test_learned_embed_matches_the_reference(tmp_path, mode, seed):
    assert len(IDENTIFIERS) > 1000
    model = random_model(seed, mode)
    batch = texts(seed)
    reference = Reference(model)
    got = native_rows(tmp_path, model, batch)
    unit = zero = 0
    for text, row in zip(batch, got):
        want = reference.embed(text)
        assert np.max(np.abs(row - want), initial=0) <= TOLERANCE, text
        if np.any(want != 0):
            unit += 1
            assert abs(float(np.dot(row.astype(np.float64), row)) - 1) < 1e-5, text
        else:
            zero += 1
            assert not np.any(row != 0), text
    # Both outcomes occur, and most texts embed.
    assert unit > 0.8 * len(batch) and zero >= 3


@pytest.mark.parametrize("text,words", [
    ("parseJSONValue", ["parse", "jsonvalue"]),
    ("UTF8Decoder", ["utf8", "decoder"]),
    ("snake_case_name", ["snake", "case", "name"]),
    ("HTMLParser getX2Y", ["htmlparser", "get", "x2", "y"]),
    ("  ,;:!  ", []),
])
def test_reference_split_words(text, words):
    # The reference's own split, on the cases the native tests pin.
    assert split_words(text) == words


@pytest.mark.parametrize("word,grams", [
    ("x", []),
    ("ab", ["<ab", "ab>"]),
    ("abc", ["<ab", "abc", "bc>", "<abc", "abc>"]),
])
def test_reference_char_ngrams(word, grams):
    assert char_ngrams(word) == grams


@pytest.mark.parametrize("damage,message", [
    (lambda b: b[:71], "model file too short"),
    (lambda b: b[:-1] + bytes([b[-1] ^ 1]), "model checksum mismatch (torn or foreign ann.model.bin)"),
])
def test_loader_errors_reach_python(tmp_path, damage, message):
    path = tmp_path / "ann.model.bin"
    path.write_bytes(damage(model_bytes(random_model(5, HASHED, dim=4))))
    with pytest.raises(RuntimeError) as e:
        tembic_py._learned_embed(str(path), ["x"])
    assert str(e.value) == message
