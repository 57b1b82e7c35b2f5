/*
 * Builds tokenizer.json documents in memory, loads them and compares error texts, settings and
 * encoded ids with the expected ones. Most tests vary the document from tokenizer_doc, load it,
 * and let ids_of turn the expected pieces into ids through the loaded vocabulary, so cases name
 * pieces and not numbers. For random vocabularies the reference is plain_wordpiece, a second
 * encoder that follows the greedy rule without any shortcut. Further tests cover very long words,
 * stopping early and the character n-grams of a word.
 */
#include "ann/encoder/wordpiece_tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "watchdog.h"

namespace tembic {
namespace {

using nlohmann::json;
using Texts = std::vector<std::string>;

// The position in the list is the id, except that a repeated text keeps its first one: "##é"
// stands at 30 and 38 and has id 30. Cased, accented and control-character entries are there so
// that wrong normalisation gives another id. "a\x01" "b" is split because b would otherwise be
// read as part of the hex escape.
const Texts kVocab = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "a",    "##a",   "b",     "##b",   "c",
                      "##c",   "d",     "##d",   "ab",    "cd",   "un",    "##aff", "##able", "hello",
                      "don",   "t",     "'",     ",",     "中",   "$",     "+",     "^",     "`",
                      "e",     "##e",   "é",     "##é",   "i",    "i\u0307", "σασ", "Σ",     "a€b", "a\u200bb",
                      "h",     "##é",   "##llo", "hé",    "Hé",   "Héllo", "ab中cd", "a\x01" "b", "##\u0301"};

// A tokenizer.json of `vocab` (ids in list order) whose normalizer holds
// `normalizer`'s members besides its type.
json tokenizer_doc(const Texts& vocab = kVocab, const json& normalizer = json::object()) {
  json v = json::object();
  // Without the check a repeated text would take its last position as id.
  for (std::size_t i = 0; i < vocab.size(); ++i)
    if (!v.contains(vocab[i])) v[vocab[i]] = i;
  json n = normalizer;
  n["type"] = "BertNormalizer";
  return {{"version", "1.0"},
          {"added_tokens", json::array()},
          {"normalizer", n},
          {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
          {"post_processor", nullptr},
          {"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"vocab", v}}}};
}

WordPieceTokenizer load(const json& doc) {
  auto t = load_tokenizer(doc.dump());
  // A function that returns a value cannot use ASSERT, so a failed load is recorded here and the
  // caller goes on with an empty tokenizer; the first failure reported is then the one to read.
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().message);
  return t.ok() ? std::move(*t) : WordPieceTokenizer{};
}

// Returning "(loaded)" for success lets accepted documents stand in the same table as refused
// ones.
std::string load_error(std::string_view text) {
  auto t = load_tokenizer(text);
  return t.ok() ? "(loaded)" : t.error().message;
}

// The ids of the token texts `pieces` between [CLS] and [SEP].
std::vector<uint32_t> ids_of(const WordPieceTokenizer& t, const Texts& pieces) {
  std::vector<uint32_t> ids{t.cls_id};
  for (const auto& p : pieces) {
    auto id = vocab_id(t.vocabulary, p);
    EXPECT_TRUE(id.ok()) << p;
    // UINT32_MAX stands in for a piece the vocabulary lacks, so the list keeps its length; the
    // EXPECT above has already failed the test.
    ids.push_back(id.ok() ? *id : UINT32_MAX);
  }
  ids.push_back(t.sep_id);
  return ids;
}

TEST(LoadTokenizer, RefusesWithTheFirstFailingCheck) {
  // Each case edits a fresh valid document, so the edit is the only thing wrong with it.
  auto with = [](auto edit) {
    json doc = tokenizer_doc();
    edit(doc);
    return doc.dump();
  };
  // `x` with an id written as `literal`
  auto id_text = [](std::string literal) {
    json doc = tokenizer_doc();
    // 12345 marks the place where the literal goes. The other ids are below 50, so the first match
    // in the text is this one. Replacing text is needed because a json value would not keep a
    // spelling such as 1e2 or -0.
    doc["model"]["vocab"]["x"] = 12345;
    std::string text = doc.dump();
    return text.replace(text.find("12345"), 5, literal);
  };
  const json no_sep = tokenizer_doc({"[UNK]", "[CLS]", "a"});
  struct Case {
    std::string text;
    const char* message;
  };
  // The cases with two faults fix the order of the checks: a bad id is reported before a missing
  // unk_token. An id must be written as an integer from 0 to 4294967295, so 3.0 and 1e2 are
  // refused although their values are whole, while -0 is read as 0.
  const Case cases[] = {
      {"[]", "tokenizer.json: no model section"},
      {"{}", "tokenizer.json: no model section"},
      {with([](json& d) { d["model"] = 5; }), "tokenizer.json: model type is not WordPiece"},
      {with([](json& d) { d["model"] = json::object(); }), "tokenizer.json: model type is not WordPiece"},
      {with([](json& d) { d["model"]["type"] = "BPE"; }), "tokenizer.json: model type is not WordPiece"},
      {with([](json& d) { d["model"].erase("vocab"); }), "tokenizer.json: no vocab object"},
      {with([](json& d) { d["model"]["vocab"] = json::array({"a"}); }), "tokenizer.json: no vocab object"},
      {with([](json& d) { d["model"]["vocab"]["x"] = -1; }), "tokenizer.json: non-u32 id for \"x\""},
      {with([](json& d) { d["model"]["vocab"]["x"] = 4294967296ULL; }), "tokenizer.json: non-u32 id for \"x\""},
      {with([](json& d) { d["model"]["vocab"]["x"] = 3.0; }), "tokenizer.json: non-u32 id for \"x\""},
      {with([](json& d) { d["model"]["vocab"]["x"] = "3"; }), "tokenizer.json: non-u32 id for \"x\""},
      {id_text("1e2"), "tokenizer.json: non-u32 id for \"x\""},
      {id_text("-1"), "tokenizer.json: non-u32 id for \"x\""},
      {id_text("18446744073709551616"), "tokenizer.json: non-u32 id for \"x\""},
      {id_text("4294967295"), "(loaded)"},
      {id_text("-0"), "(loaded)"},
      {with([](json& d) { d["model"]["vocab"]["q\"t"] = nullptr; }), "tokenizer.json: non-u32 id for \"q\\\"t\""},
      // of several bad ids the first in bytewise order: z (0x7A) before é (0xC3)
      {with([](json& d) {
         // The default json object sorts its keys, so the dumped text lists b, z and é in that
         // order, whatever the order of these assignments.
         d["model"]["vocab"]["\u00e9"] = -1;
         d["model"]["vocab"]["z"] = -1;
         d["model"]["vocab"]["b"] = 1.5;
       }),
       "tokenizer.json: non-u32 id for \"b\""},
      {with([](json& d) {
         d["model"]["vocab"]["\u00e9"] = -1;
         d["model"]["vocab"]["z"] = -1;
       }),
       "tokenizer.json: non-u32 id for \"z\""},
      {with([](json& d) {
         d["model"]["vocab"]["x"] = -1;
         d["model"].erase("unk_token");
       }),
       "tokenizer.json: non-u32 id for \"x\""},
      {with([](json& d) { d["model"].erase("unk_token"); }), "tokenizer.json: no unk_token"},
      {with([](json& d) { d["model"]["unk_token"] = 1; }), "tokenizer.json: no unk_token"},
      {with([](json& d) { d.erase("normalizer"); }), "tokenizer.json: no normalizer"},
      {with([](json& d) { d["normalizer"] = nullptr; }), "tokenizer.json: normalizer is not BertNormalizer"},
      {with([](json& d) { d["normalizer"] = "BertNormalizer"; }), "tokenizer.json: normalizer is not BertNormalizer"},
      {with([](json& d) { d["normalizer"]["type"] = "Lowercase"; }),
       "tokenizer.json: normalizer is not BertNormalizer"},
      {with([](json& d) { d.erase("pre_tokenizer"); }), "tokenizer.json: pre_tokenizer is not BertPreTokenizer"},
      {with([](json& d) { d["pre_tokenizer"] = {{"type", "Whitespace"}}; }),
       "tokenizer.json: pre_tokenizer is not BertPreTokenizer"},
      {with([](json& d) { d["model"]["unk_token"] = "<unk>"; }), "tokenizer.json: vocab lacks \"<unk>\""},
      {tokenizer_doc({"[UNK]", "[SEP]"}).dump(), "tokenizer.json: vocab lacks \"[CLS]\""},
      {no_sep.dump(), "tokenizer.json: vocab lacks \"[SEP]\""},
      // the special tokens are looked up after the pre-tokenizer check
      {[&] {
         json d = no_sep;
         d["pre_tokenizer"] = nullptr;
         return d.dump();
       }(),
       "tokenizer.json: pre_tokenizer is not BertPreTokenizer"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_error(c.text), c.message) << c.text;
}

TEST(LoadTokenizer, SyntaxErrorsCarryTheReadersText) {
  // In turn: no value at all, an object left open, a member without a value, text after the value,
  // and a byte that is not UTF-8 inside a string.
  for (std::string_view text : {"", "{", "{\"model\": }", "{} x", "{\"a\": \"\xff\"}"}) {
    const std::string message = load_error(text);
    // The prefix has 22 characters, so a longer message carries some text from the reader as well.
    EXPECT_TRUE(message.starts_with("tokenizer.json parse: ") && message.size() > 22) << message;
  }
  // deep nesting is refused while reading, before it costs memory
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // The brackets are balanced, so depth is the only reason to refuse this text.
  EXPECT_EQ(load_error(deep), "tokenizer.json parse: nesting deeper than 128 levels");
}

TEST(LoadTokenizer, DefaultsAndSettings) {
  struct Case {
    json normalizer;
    json model_extra;
    bool lowercase, strip_accents, clean_text, handle_chinese_chars;
    const char* prefix;
    uint64_t max_chars;
  };
  // strip_accents follows lowercase unless it is set itself: lowercase false alone turns both off.
  // A value of the wrong type counts as absent, so "no", -1 and 7.0 leave the defaults true, 100
  // and 100. An empty prefix is a string and is kept, while null gives "##".
  const Case cases[] = {
      {json::object(), json::object(), true, true, true, true, "##", 100},
      {{{"lowercase", nullptr}, {"strip_accents", nullptr}}, json::object(), true, true, true, true, "##", 100},
      {{{"lowercase", false}}, json::object(), false, false, true, true, "##", 100},
      {{{"lowercase", false}, {"strip_accents", true}}, json::object(), false, true, true, true, "##", 100},
      {{{"lowercase", true}, {"strip_accents", false}}, json::object(), true, false, true, true, "##", 100},
      {{{"lowercase", "no"}, {"clean_text", false}, {"handle_chinese_chars", false}},
       json::object(), true, true, false, false, "##", 100},
      {json::object(), {{"continuing_subword_prefix", ""}, {"max_input_chars_per_word", 7}}, true, true, true, true,
       "", 7},
      {json::object(), {{"continuing_subword_prefix", nullptr}, {"max_input_chars_per_word", -1}}, true, true, true,
       true, "##", 100},
      {json::object(), {{"max_input_chars_per_word", 7.0}}, true, true, true, true, "##", 100},
      {json::object(), {{"max_input_chars_per_word", UINT64_MAX}}, true, true, true, true, "##", UINT64_MAX},
  };
  for (const auto& c : cases) {
    json doc = tokenizer_doc(kVocab, c.normalizer);
    doc["model"].update(c.model_extra);
    const WordPieceTokenizer t = load(doc);
    SCOPED_TRACE(doc["normalizer"].dump() + c.model_extra.dump());
    EXPECT_EQ(t.lowercase, c.lowercase);
    EXPECT_EQ(t.strip_accents, c.strip_accents);
    EXPECT_EQ(t.clean_text, c.clean_text);
    EXPECT_EQ(t.handle_chinese_chars, c.handle_chinese_chars);
    EXPECT_EQ(t.continuing_subword_prefix, c.prefix);
    EXPECT_EQ(t.max_input_chars_per_word, c.max_chars);
  }
  // ids at the edges of the range; tokens may share an id
  json doc = tokenizer_doc();
  // The largest 32-bit id has to survive unchanged, and [CLS] and [UNK] share id 0 with [PAD], so
  // ids need not be unique.
  doc["model"]["vocab"]["[SEP]"] = 4294967295ULL;
  doc["model"]["vocab"]["[CLS]"] = 0;
  doc["model"]["vocab"]["[UNK]"] = 0;
  const WordPieceTokenizer t = load(doc);
  EXPECT_EQ(t.sep_id, 4294967295U);
  EXPECT_EQ(t.cls_id, 0U);
  EXPECT_EQ(t.unk_id, 0U);
  EXPECT_EQ(wordpiece_encode(t, ""), (std::vector<uint32_t>{0, 4294967295U}));
}

TEST(WordpieceEncode, WordsAndPieces) {
  struct Case {
    json normalizer;
    std::string text;
    Texts pieces;
  };
  const json defaults = json::object();
  const json keep_case = {{"lowercase", false}};
  const json no_clean = {{"clean_text", false}};
  const Case cases[] = {
      {defaults, "unaffable", {"un", "##aff", "##able"}},
      {defaults, "", {}},
      {defaults, " \t\r\n\u3000", {}},
      {defaults, std::string(1, '\0'), {}},
      {defaults, "\uFFFD", {}},
      {defaults, "a,b", {"a", ",", "b"}},
      {defaults, "don't", {"don", "'", "t"}},
      {defaults, "ab中cd", {"ab", "中", "cd"}},
      {{{"handle_chinese_chars", false}}, "ab中cd", {"ab中cd"}},
      // ASCII symbols are punctuation, other symbols are not
      {defaults, "a$b+c^d`", {"a", "$", "b", "+", "c", "^", "d", "`"}},
      {defaults, "a€b", {"a€b"}},
      // a piece left unmatched makes the whole word unknown
      {defaults, "unx ab", {"[UNK]", "ab"}},
      {defaults, "abba", {"ab", "##b", "##a"}},
      // Héllo encodes like hello with the normaliser's defaults
      {defaults, "Héllo", {"hello"}},
      {{{"strip_accents", nullptr}}, "Héllo hello", {"hello", "hello"}},
      {keep_case, "Héllo", {"Héllo"}},
      {keep_case, "hé Hé", {"hé", "Hé"}},
      {{{"lowercase", false}, {"strip_accents", true}}, "Héllo", {"[UNK]"}},
      {{{"strip_accents", false}}, "HÉ", {"hé"}},
      // precomposed and decomposed forms alike
      {defaults, "é e\u0301", {"e", "e"}},
      {keep_case, "é e\u0301", {"é", "e", "##\u0301"}},
      // full lower-case mappings one character at a time; stripping first
      {{{"strip_accents", false}}, "İ", {"i\u0307"}},
      {defaults, "İ", {"i"}},
      {defaults, "ΣΑΣ", {"σασ"}},
      {keep_case, "Σ", {"Σ"}},
      // cleaning: vertical tab, form feed, U+0085 and other controls vanish;
      // other white space is a space; format characters are kept
      {defaults, "a\vb a\fb a\u0085b a\x01" "b", {"ab", "ab", "ab", "ab"}},
      {defaults, "a\u00A0b a\u2003b", {"a", "b", "a", "b"}},
      {defaults, "a\u200Bb", {"a\u200Bb"}},
      {no_clean, "a\x01" "b", {"a\x01" "b"}},
      {no_clean, "a\tb\nc", {"a", "b", "c"}},
      {no_clean, std::string("a\0b", 3), {"[UNK]"}},
      {no_clean, "\uFFFD", {"[UNK]"}},
      // bytes that are not UTF-8 read as U+FFFD
      {defaults, "a\xff" "b c\xe2\x82", {"ab", "c"}},
      {no_clean, "a\xff" "b", {"[UNK]"}},
  };
  for (const auto& c : cases) {
    const WordPieceTokenizer t = load(tokenizer_doc(kVocab, c.normalizer));
    // ids_of adds [CLS] and [SEP], so an empty list of pieces expects exactly those two ids.
    EXPECT_EQ(wordpiece_encode(t, c.text), ids_of(t, c.pieces)) << c.normalizer.dump() << " " << c.text;
  }
}

TEST(WordpieceEncode, WordLengthLimitCountsCharacters) {
  const WordPieceTokenizer t = load(tokenizer_doc());
  const WordPieceTokenizer keep = load(tokenizer_doc(kVocab, {{"lowercase", false}}));
  auto pieces = [](std::size_t n, const char* first, const char* rest) {
    Texts out{first};
    for (std::size_t i = 1; i < n; ++i) out.push_back(rest);
    return out;
  };
  auto repeat = [](std::size_t n, std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  EXPECT_EQ(wordpiece_encode(t, repeat(100, "a")), ids_of(t, pieces(100, "a", "##a")));
  // One character past the limit makes only that word unknown; the word after it is still encoded.
  EXPECT_EQ(wordpiece_encode(t, repeat(101, "a") + " b"), ids_of(t, {"[UNK]", "b"}));
  // 100 times é is 200 bytes in UTF-8, so a limit counted in bytes would refuse this word.
  EXPECT_EQ(wordpiece_encode(keep, repeat(100, "é")), ids_of(keep, pieces(100, "é", "##é")));
  EXPECT_EQ(wordpiece_encode(keep, repeat(101, "é")), ids_of(keep, {"[UNK]"}));

  json doc = tokenizer_doc();
  // With a limit of 0 even a one-character word is too long.
  doc["model"]["max_input_chars_per_word"] = 0;
  const WordPieceTokenizer none = load(doc);
  EXPECT_EQ(wordpiece_encode(none, "a b"), ids_of(none, {"[UNK]", "[UNK]"}));
  doc["model"]["max_input_chars_per_word"] = 4;
  doc["model"]["continuing_subword_prefix"] = "";
  // "abcda" has 5 characters and the limit is 4. The vocabulary could split it into "ab", "cd" and
  // "a", so the limit alone makes it unknown.
  const WordPieceTokenizer bare = load(doc);
  // with an empty prefix a later piece is looked up bare: "ab" then "cd"
  EXPECT_EQ(wordpiece_encode(bare, "abcd abcda"), ids_of(bare, {"ab", "cd", "[UNK]"}));
}

// The greedy longest-match-first pieces of each space-separated word as the
// plain rule reads: every candidate from the rest of the word down to one
// character, no bound of any kind.
std::vector<uint32_t> plain_wordpiece(const WordPieceTokenizer& t, const std::vector<std::u32string>& words) {
  // Takes words already split and does not normalise them, so it matches the encoder only on text
  // that normalisation leaves unchanged.
  std::vector<uint32_t> ids{t.cls_id};
  auto utf8 = [](std::u32string_view chars) {
    std::string out;
    for (char32_t c : chars) append_utf8(out, c);
    return out;
  };
  for (const std::u32string& word : words) {
    if (word.size() > t.max_input_chars_per_word) {
      ids.push_back(t.unk_id);
      continue;
    }
    std::vector<uint32_t> pieces;
    std::size_t start = 0;
    while (start < word.size()) {
      std::size_t end = word.size();
      for (; end > start; --end) {
        const std::string candidate =
            (start > 0 ? t.continuing_subword_prefix : "") + utf8(std::u32string_view(word).substr(start, end - start));
        if (auto it = t.vocabulary.find(candidate); it != t.vocabulary.end()) {
          pieces.push_back(it->second);
          break;
        }
      }
      // The inner loop got down to `start` without a match. `start` then stays short of the word's
      // end, which is how the line below the loop knows to replace the pieces found so far with
      // one unknown id.
      if (end == start) break;
      start = end;
    }
    if (start < word.size()) pieces = {t.unk_id};
    ids.insert(ids.end(), pieces.begin(), pieces.end());
  }
  ids.push_back(t.sep_id);
  return ids;
}

// Random vocabularies and words over an alphabet of one-, two- and
// three-byte characters, with several prefixes: the bounded candidates give
// the plain rule's ids, and a long vocabulary text changes nothing.
TEST(WordpieceEncode, BoundedCandidatesGiveThePlainRulesIds) {
  // a and b take one byte, é two and ☃ three, so a bound that confuses bytes with characters would
  // miss matches. None of them is punctuation or white space, so a word is not split before
  // matching.
  const std::u32string alphabet = U"abé☃";
  std::mt19937 rng(11);
  auto random_chars = [&](std::size_t lo, std::size_t hi) {
    std::u32string out(std::uniform_int_distribution<std::size_t>(lo, hi)(rng), U'a');
    for (char32_t& c : out) c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    return out;
  };
  auto utf8 = [](std::u32string_view chars) {
    std::string out;
    for (char32_t c : chars) append_utf8(out, c);
    return out;
  };
  for (const char* prefix : {"##", "", "@é@"}) {
    for (int round = 0; round < 20; ++round) {
      // The 300-byte entry raises the longest vocabulary text far above the words, which have at
      // most 12 characters. It cannot match one, so the ids must not change.
      Texts vocab = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", std::string(300, 'b')};
      for (int i = 0; i < 40; ++i) {
        const std::string text = utf8(random_chars(1, 4));
        vocab.push_back(i % 2 ? prefix + text : text);
      }
      // Both settings are off so that é reaches the matching unchanged, as the reference encoder
      // expects.
      json doc = tokenizer_doc(vocab, {{"lowercase", false}, {"strip_accents", false}});
      doc["model"]["continuing_subword_prefix"] = prefix;
      doc["model"]["max_input_chars_per_word"] = uint64_t{1000000000000000000};
      const WordPieceTokenizer t = load(doc);
      std::vector<std::u32string> words;
      std::string text;
      for (int w = 0; w < 30; ++w) {
        // The words are kept as characters for the reference encoder and joined with spaces as
        // UTF-8 for the real one, so both see the same word boundaries.
        words.push_back(random_chars(1, 12));
        text += utf8(words.back()) + " ";
      }
      EXPECT_EQ(wordpiece_encode(t, text), plain_wordpiece(t, words)) << prefix << " " << text;
    }
  }
}

// A word of 20,000 characters under a limit of 10^18 characters per word:
// the candidates from each start are bounded by the longest vocabulary text,
// so it is split at once (the plain rule tries every length, for minutes).
TEST(WordpieceEncode, LongWordUnderAHugeLimitIsSplitWithBoundedWork) {
  Watchdog watchdog("a 20,000-character word", std::chrono::seconds(60));
  // The longest entry has 2000 bytes, so at most about 2000 candidates are tried from a start,
  // against up to 20,000 by the plain rule. The limit of 10^18 keeps the word from being refused
  // for its length.
  json doc = tokenizer_doc({"[PAD]", "[UNK]", "[CLS]", "[SEP]", "a", "##a", "ab", "##ab", std::string(2000, 'b')});
  doc["model"]["max_input_chars_per_word"] = uint64_t{1000000000000000000};
  const WordPieceTokenizer t = load(doc);
  std::string word;
  for (int i = 0; i < 10000; ++i) word += "ab";
  const std::vector<uint32_t> ids = wordpiece_encode(t, word);
  // Longest match takes "ab" over "a", so 20,000 characters give 10,000 pieces, plus [CLS] and
  // [SEP]. The first piece is at index 1 and the last at index 10,000.
  ASSERT_EQ(ids.size(), 10000u + 2);
  EXPECT_EQ(ids[1], *vocab_id(t.vocabulary, "ab"));
  EXPECT_EQ(ids[10000], *vocab_id(t.vocabulary, "##ab"));
  // A word that fails near its end is unknown as a whole.
  EXPECT_EQ(wordpiece_encode(t, word + "c"), ids_of(t, {"[UNK]"}));
}

// Stopping once some ids exist: those ids and the last are the whole text's,
// so every cut that keeps the last id gives the same ids.
TEST(WordpieceEncode, StoppingEarlyKeepsTheIdsOfTheCut) {
  const WordPieceTokenizer t = load(tokenizer_doc());
  // Gives 22 ids with [CLS] and [SEP], so the stops fall inside split words, beside punctuation,
  // at unknown words and at a word of 150 characters, which is over the default limit.
  const std::string text = "unaffable ab, cd don't unx a$b hello 中 abba " + std::string(150, 'a') + " c";
  const std::vector<uint32_t> whole = wordpiece_encode(t, text);
  ASSERT_GT(whole.size(), 20u);
  // The last two stops, equal to the full count and one more, cover a limit that the text only
  // just reaches or does not reach.
  for (std::size_t stop = 1; stop <= whole.size() + 1; ++stop) {
    const std::vector<uint32_t> ids = wordpiece_encode(t, text, stop);
    // At least `stop` ids and a closing [SEP] are required, unless the whole text has fewer. The
    // ASSERT also keeps the comparison below from reading past the end of `ids`.
    ASSERT_GE(ids.size(), std::min(stop + 1, whole.size())) << stop;
    EXPECT_TRUE(std::equal(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(std::min(stop, whole.size())),
                           whole.begin()))
        << stop;
    EXPECT_EQ(ids.back(), t.sep_id);
    // Past the stop: one word of at most three pieces, a punctuation mark, [SEP].
    EXPECT_LE(ids.size(), stop + 4) << stop;
  }
}

TEST(WordCharNgrams, ByLengthThenStart) {
  // The word is put between < and >, and its pieces of 3 to 6 characters are listed, without the
  // bracketed word itself. "<abcd>" has 6 characters: four pieces of 3, three of 4 and two of 5,
  // while the one of 6 is the whole and is left out. "<a>" has only itself, so the list is empty.
  // "<abcdefg>" has 9 characters and gives 7 + 6 + 5 + 4 = 22 pieces.
  const std::pair<const char*, Texts> cases[] = {
      {"abcd", {"<ab", "abc", "bcd", "cd>", "<abc", "abcd", "bcd>", "<abcd", "abcd>"}},
      {"ab", {"<ab", "ab>"}},
      {"a", {}},
      {"", {}},
      {"aaa", {"<aa", "aaa", "aa>", "<aaa", "aaa>"}},
      {"éΣ中", {"<éΣ", "éΣ中", "Σ中>", "<éΣ中", "éΣ中>"}},
      {"abcdefg",
       {"<ab", "abc", "bcd", "cde", "def", "efg", "fg>", "<abc", "abcd", "bcde", "cdef", "defg", "efg>",
        "<abcd", "abcde", "bcdef", "cdefg", "defg>", "<abcde", "abcdef", "bcdefg", "cdefg>"}},
  };
  for (const auto& [word, grams] : cases) EXPECT_EQ(word_char_ngrams(word), grams) << word;
}

}  // namespace
}  // namespace tembic
