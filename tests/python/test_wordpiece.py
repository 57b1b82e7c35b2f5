"""The encoder's WordPiece tokenizer against an independent one.

A vocabulary of a few thousand pieces is trained by the `tokenizers` package
on real lines (this repository's sources, the Python standard library's, and
the locale files of the `faker` package: CJK, accents, Greek, Turkish,
Indic scripts, emoji) and saved as its own tokenizer.json. Both tokenizers
then encode the same texts under four normaliser settings through the
module's internal `_wordpiece_encode(tokenizer_json, texts)`. Every line on
which the ids differ must be explained by the listed differences, each a
step where the module's tokenizer is meant to act otherwise: after removing
what those steps treat differently, the ids agree, and each listed
difference is needed for that.
"""

import dataclasses
import json
import pathlib
import re
import sysconfig
import typing
import unicodedata

import faker
import pytest
from tokenizers import Tokenizer, models, normalizers, pre_tokenizers, trainers

import tembic_py
from conftest import check_raises

REPO = pathlib.Path(__file__).resolve().parents[2]
SPECIAL = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]

SETTINGS = {
    "defaults": {},
    "lowercase false": {"lowercase": False},
    "strip_accents false": {"strip_accents": False},
    "clean_text and handle_chinese_chars false": {"clean_text": False, "handle_chinese_chars": False},
}

# A few lines that real text holds only now and then.
CRAFTED = [
    "İstanbul'da ISTANBUL ıi",
    "ΣΑΣ Σοφία ΟΔΟΣ σας",
    "e\u0301 é Ångström Å",
    "\ufeffbyte order mark, zero\u200bwidth, soft\u00adhyphen",
    "tab\tvt\vff\fnel\u0085nbsp\u00a0ideographic\u3000end",
    "ctrl\x01\x1f\x7f\x9fend nul\x00end replacement\ufffdend",
    "日本語のテキストと中文混合abc中def 한국어 텍스트",
    "a$b+c^d`e€f£g©h",
    "[CLS] and [SEP] written out, [UNK] too",
    "👩‍👩‍👧 👍🏽 🏳️‍🌈",
    "x" * 150 + " " + "y" * 100,
]


def drop_format_and_unassigned(text: str) -> str:
    return "".join(c for c in text if unicodedata.category(c) not in ("Cf", "Co", "Cn"))


def drop_spacing_and_enclosing_marks(text: str) -> str:
    return "".join(c for c in unicodedata.normalize("NFD", text) if unicodedata.category(c) not in ("Mc", "Me"))


def space_special_tokens(text: str) -> str:
    return re.sub(r"\[(PAD|UNK|CLS|SEP|MASK)\]", r"[ \1 ]", text)


def unchanged(text: str) -> str:
    return text


@dataclasses.dataclass(frozen=True)
class Difference:
    step: str
    what: str
    applies: typing.Callable[[dict], bool]
    ours: typing.Callable[[str], str]  # what our input loses to agree
    theirs: typing.Callable[[str], str]  # what the other input loses to agree


def strips_accents(settings: dict) -> bool:
    lowercase = settings.get("lowercase", True)
    return settings.get("strip_accents", lowercase)


DIFFERENCES = [
    Difference(
        "cleaning (clean_and_space)",
        "only U+0000, U+FFFD and the C0 and C1 control ranges are dropped: format characters "
        "(U+200B, U+200D, U+FEFF, U+00AD), private-use and unassigned characters are kept, "
        "while the other tokenizer drops every one of them",
        lambda s: s.get("clean_text", True), drop_format_and_unassigned, unchanged),
    Difference(
        "accent stripping (strip_marks)",
        "every mark is dropped (Mn, Mc and Me: the vowel signs of Indic scripts too), "
        "while the other tokenizer drops only the nonspacing marks",
        strips_accents, unchanged, drop_spacing_and_enclosing_marks),
    Difference(
        "loading (load_tokenizer): added tokens are not read",
        "a special token's text inside the input is plain text, while the other tokenizer "
        "matches its added tokens before normalising",
        lambda s: True, unchanged, space_special_tokens),
]


def sampled_lines(paths, every, limit):
    out = []
    for path in paths:
        try:
            text = path.read_text(encoding="utf-8")
        except (UnicodeDecodeError, OSError):
            continue
        out += [line for i, line in enumerate(text.splitlines()) if i % every == 0 and line.strip()]
        if len(out) >= limit:
            break
    return out[:limit]


def locale_lines():
    providers = pathlib.Path(faker.__file__).parent / "providers"
    out = []
    for path in sorted(providers.glob("*/*/__init__.py")):
        lines = [line for line in path.read_text(encoding="utf-8").splitlines() if not line.isascii()]
        out += lines[:: max(1, len(lines) // 8)][:8]
    emoji = (providers / "emoji" / "__init__.py").read_text(encoding="utf-8").splitlines()
    return out + [line for line in emoji if not line.isascii()][::10]


@pytest.fixture(scope="module")
def corpus():
    own = sampled_lines(sorted(p for ext in ("*.cpp", "*.h", "*.md", "*.py")
                               for p in (REPO / "src").rglob(ext)) + sorted((REPO / "tests").rglob("*.py")),
                        7, 2500)
    stdlib = sampled_lines(sorted(pathlib.Path(sysconfig.get_paths()["stdlib"]).glob("*.py")), 11, 2500)
    identifiers = sorted({m for line in own + stdlib for m in re.findall(r"[A-Za-z_]\w{2,}", line)})[::5]
    lines = own + stdlib + locale_lines() + identifiers + CRAFTED
    # the corpus covers what it claims to
    joined = "".join(lines)
    for sample in ("中", "é", "Σ", "İ", "\u200d", "\u09be", "😀"):
        assert sample in joined, sample
    return lines


@pytest.fixture(scope="module")
def trained(corpus):
    tok = Tokenizer(models.WordPiece(unk_token="[UNK]"))
    tok.normalizer = normalizers.BertNormalizer()
    tok.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
    tok.train_from_iterator(corpus, trainers.WordPieceTrainer(vocab_size=3000, special_tokens=SPECIAL))
    doc = json.loads(tok.to_str())
    assert len(doc["model"]["vocab"]) > 2000
    return doc


def encode_theirs(tokenizer_json, texts):
    ref = Tokenizer.from_str(tokenizer_json)
    cls, sep = ref.token_to_id("[CLS]"), ref.token_to_id("[SEP]")
    return [[cls] + e.ids + [sep] for e in ref.encode_batch(texts, add_special_tokens=False)]


@pytest.mark.parametrize("setting", SETTINGS)
def test_ids_agree_with_an_independent_tokenizer(corpus, trained, setting):
    doc = json.loads(json.dumps(trained))
    doc["normalizer"].update(SETTINGS[setting])
    text = json.dumps(doc)
    ours = tembic_py._wordpiece_encode(text, corpus)
    theirs = encode_theirs(text, corpus)
    differing = [i for i in range(len(corpus)) if ours[i] != theirs[i]]
    # each listed difference that can apply here, all at once
    applied = [d for d in DIFFERENCES if d.applies(SETTINGS[setting])]

    lines = [corpus[i] for i in differing]

    def unexplained(differences):
        ours_view, theirs_view = list(lines), list(lines)
        for d in differences:
            ours_view = [d.ours(line) for line in ours_view]
            theirs_view = [d.theirs(line) for line in theirs_view]
        pairs = zip(lines, tembic_py._wordpiece_encode(text, ours_view), encode_theirs(text, theirs_view))
        return [(line, o, t) for line, o, t in pairs if o != t]

    assert unexplained(applied) == []
    # and each of them is needed
    for d in applied:
        assert unexplained([e for e in applied if e is not d]) != [], d.step
    # most lines agree as they are
    assert len(differing) < len(corpus) // 10


HOOK_ERRORS = [
    ("[1]", "tokenizer.json: no model section"),
    ('{"model": {"type": "BPE"}}', "tokenizer.json: model type is not WordPiece"),
    ('{"model": {"type": "WordPiece", "vocab": {"x": -1}}}', 'tokenizer.json: non-u32 id for "x"'),
    ('{"model": {"type": "WordPiece", "vocab": {"x": 4294967296}}}', 'tokenizer.json: non-u32 id for "x"'),
]


@pytest.mark.parametrize("text, message", HOOK_ERRORS)
def test_load_errors(text, message):
    check_raises(lambda: tembic_py._wordpiece_encode(text, ["a"]), ValueError, message)


def test_hook_is_internal():
    assert "_wordpiece_encode" not in tembic_py.__all__
