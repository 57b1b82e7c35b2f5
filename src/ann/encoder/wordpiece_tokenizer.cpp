#include "ann/encoder/wordpiece_tokenizer.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "ann/encoder/json_document.h"
#include "base/quoted_text.h"
#include "base/unicode_text.h"
#include "base/utf8.h"

namespace tembic {

namespace {

using nlohmann::json;

// The member `key` of `value`, or null when `value` is not an object or has
// no such member.
const json* member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

bool is_string(const json* v, std::string_view text) {
  return v && v->is_string() && v->get_ref<const std::string&>() == text;
}

bool bool_or(const json* v, bool fallback) { return v && v->is_boolean() ? v->get<bool>() : fallback; }

Unexpected<Error> fail_tokenizer(std::string_view what) { return fail_msg("tokenizer.json: " + std::string(what)); }

// The id of a vocabulary entry: a JSON integer in [0, 2^32) written without
// fraction or exponent. The library reads a non-negative integer as
// unsigned, "-0" and the negative ones as signed, anything with a fraction
// or exponent as a float.
std::optional<uint32_t> u32_id(const json& id) {
  if (id.is_number_unsigned() && id.get<uint64_t>() <= UINT32_MAX) return static_cast<uint32_t>(id.get<uint64_t>());
  if (id.is_number_integer() && id.get<int64_t>() == 0) return 0;
  return std::nullopt;
}

Result<Vocabulary> read_vocab(const json& vocab) {
  // The library's objects are ordered by std::string comparison, which is
  // bytewise (unsigned) order, so the first bad id met is the first in that
  // order.
  Vocabulary out;
  out.reserve(vocab.size());
  for (const auto& [token, id] : vocab.items()) {
    const std::optional<uint32_t> value = u32_id(id);
    if (!value) return fail_tokenizer("non-u32 id for " + quoted_text(token));
    out.emplace(token, *value);
  }
  return out;
}

// The ranges of CJK ideographs that get spaces around them.
bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// ASCII punctuation and symbols count, other symbols do not.
bool is_word_punctuation(char32_t c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126) ||
         is_punctuation(c);
}

// Cleaning and spacing of CJK ideographs.
std::u32string clean_and_space(const WordPieceTokenizer& t, std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = next_scalar_lossy(text, i);
    if (t.clean_text) {
      const bool kept_control = c == U'\t' || c == U'\n' || c == U'\r';
      if (c == 0 || c == 0xFFFD || (is_control(c) && !kept_control)) continue;
      if (kept_control || is_white_space(c)) {
        out.push_back(U' ');
        continue;
      }
    }
    if (t.handle_chinese_chars && is_cjk_ideograph(c)) {
      out.push_back(U' ');
      out.push_back(c);
      out.push_back(U' ');
      continue;
    }
    out.push_back(c);
  }
  return out;
}

std::u32string strip_marks(std::u32string_view chars) {
  std::u32string out;
  for (char32_t c : decompose_canonical(chars))
    if (!is_mark(c)) out.push_back(c);
  return out;
}

// Each character by its own full lower-case mapping (no context, no language).
std::u32string lower_each(std::u32string_view chars) {
  std::u32string out;
  out.reserve(chars.size());
  std::string one;
  char lowered[kMaxLowerUtf8];
  for (char32_t c : chars) {
    if (c < 0x80) {
      out.push_back(c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c);
      continue;
    }
    one.clear();
    append_utf8(one, c);
    const std::string_view mapped(lowered, full_lower_utf8(one, lowered));
    std::size_t i = 0;
    while (i < mapped.size()) out.push_back(next_scalar_lossy(mapped, i));
  }
  return out;
}

void append_chars(std::string& out, std::u32string_view chars) {
  for (char32_t c : chars) append_utf8(out, c);
}

// Greedy longest-match-first pieces of one word, appended to `ids`. The
// candidates from one start are tried longest first, as the whole rest of
// the word and then one character shorter each time; only those whose byte
// length (prefix included) is the length of some vocabulary text are looked
// up, since no other can be found, so the work per start is bounded by the
// vocabulary, not by the word.
void append_word_pieces(const WordPieceTokenizer& t, std::u32string_view word, std::vector<uint32_t>& ids) {
  if (word.size() > t.max_input_chars_per_word) {
    ids.push_back(t.unk_id);
    return;
  }
  std::string bytes;
  std::vector<bool> boundary;  // whether a character starts (or the word ends) at each byte
  for (char32_t c : word) {
    boundary.resize(bytes.size(), false);
    boundary.push_back(true);
    append_utf8(bytes, c);
  }
  boundary.resize(bytes.size(), false);
  boundary.push_back(true);

  const std::size_t longest = t.entry_lengths.empty() ? 0 : t.entry_lengths.front();
  const std::size_t first = ids.size();
  std::string candidate;
  std::size_t start = 0;  // byte offset of the current start
  while (start < bytes.size()) {
    const std::size_t prefix = start > 0 ? t.continuing_subword_prefix.size() : 0;
    candidate.clear();
    if (start > 0) candidate += t.continuing_subword_prefix;
    candidate.append(std::string_view(bytes).substr(start, longest > prefix ? longest - prefix : 0));
    bool found = false;
    for (std::size_t length : t.entry_lengths) {
      if (length <= prefix) break;  // a candidate holds at least one character
      const std::size_t end = start + (length - prefix);
      if (end > bytes.size() || !boundary[end]) continue;
      auto it = t.vocabulary.find(std::string_view(candidate).substr(0, length));
      if (it != t.vocabulary.end()) {
        ids.push_back(it->second);
        start = end;
        found = true;
        break;
      }
    }
    if (!found) {
      ids.resize(first);
      ids.push_back(t.unk_id);
      return;
    }
  }
}

}  // namespace

Result<WordPieceTokenizer> load_tokenizer(std::string_view bytes) {
  auto parsed = parse_json_document(bytes);
  if (!parsed) return fail_msg("tokenizer.json parse: " + parsed.error().message);
  const json& doc = *parsed;

  const json* model = member(doc, "model");
  if (!model) return fail_tokenizer("no model section");
  if (!is_string(member(*model, "type"), "WordPiece")) return fail_tokenizer("model type is not WordPiece");
  const json* vocab = member(*model, "vocab");
  if (!vocab || !vocab->is_object()) return fail_tokenizer("no vocab object");
  auto vocabulary = read_vocab(*vocab);
  if (!vocabulary) return fail(std::move(vocabulary).error());
  const json* unk_token = member(*model, "unk_token");
  if (!unk_token || !unk_token->is_string()) return fail_tokenizer("no unk_token");

  WordPieceTokenizer t;
  t.vocabulary = std::move(*vocabulary);
  for (const auto& [token, id] : t.vocabulary) t.entry_lengths.push_back(token.size());
  std::sort(t.entry_lengths.begin(), t.entry_lengths.end(), std::greater<>());
  t.entry_lengths.erase(std::unique(t.entry_lengths.begin(), t.entry_lengths.end()), t.entry_lengths.end());
  const json* prefix = member(*model, "continuing_subword_prefix");
  t.continuing_subword_prefix = prefix && prefix->is_string() ? prefix->get<std::string>() : "##";
  const json* max_chars = member(*model, "max_input_chars_per_word");
  t.max_input_chars_per_word = max_chars && max_chars->is_number_unsigned() ? max_chars->get<uint64_t>() : 100;

  const json* normalizer = member(doc, "normalizer");
  if (!normalizer) return fail_tokenizer("no normalizer");
  if (!is_string(member(*normalizer, "type"), "BertNormalizer"))
    return fail_tokenizer("normalizer is not BertNormalizer");
  t.lowercase = bool_or(member(*normalizer, "lowercase"), true);
  t.strip_accents = bool_or(member(*normalizer, "strip_accents"), t.lowercase);
  const json* pre_tokenizer = member(doc, "pre_tokenizer");
  if (!pre_tokenizer || !is_string(member(*pre_tokenizer, "type"), "BertPreTokenizer"))
    return fail_tokenizer("pre_tokenizer is not BertPreTokenizer");

  // The unk_token text is not kept, only its id.
  uint32_t* const ids[] = {&t.unk_id, &t.cls_id, &t.sep_id};
  const std::string_view names[] = {unk_token->get_ref<const std::string&>(), "[CLS]", "[SEP]"};
  for (std::size_t k = 0; k < 3; ++k) {
    auto id = vocab_id(t.vocabulary, names[k]);
    if (!id) return fail(std::move(id).error());
    *ids[k] = *id;
  }

  t.clean_text = bool_or(member(*normalizer, "clean_text"), true);
  t.handle_chinese_chars = bool_or(member(*normalizer, "handle_chinese_chars"), true);
  return t;
}

Result<uint32_t> vocab_id(const Vocabulary& vocabulary, std::string_view token) {
  auto it = vocabulary.find(token);
  if (it == vocabulary.end()) return fail_tokenizer("vocab lacks " + quoted_text(token));
  return it->second;
}

std::vector<uint32_t> wordpiece_encode(const WordPieceTokenizer& tokenizer, std::string_view text,
                                       std::size_t stop_after) {
  std::u32string chars = clean_and_space(tokenizer, text);
  if (tokenizer.strip_accents) chars = strip_marks(chars);
  if (tokenizer.lowercase) chars = lower_each(chars);

  std::vector<uint32_t> ids{tokenizer.cls_id};
  const std::u32string_view all(chars);
  std::size_t word_start = 0;
  for (std::size_t i = 0; i < all.size() && ids.size() < stop_after; ++i) {
    const char32_t c = all[i];
    const bool space = is_white_space(c);
    if (!space && !is_word_punctuation(c)) continue;
    if (i > word_start) append_word_pieces(tokenizer, all.substr(word_start, i - word_start), ids);
    if (!space) append_word_pieces(tokenizer, all.substr(i, 1), ids);
    word_start = i + 1;
  }
  if (all.size() > word_start && ids.size() < stop_after)
    append_word_pieces(tokenizer, all.substr(word_start), ids);
  ids.push_back(tokenizer.sep_id);
  return ids;
}

std::vector<std::string> word_char_ngrams(std::string_view word) {
  std::u32string wrapped(1, U'<');
  std::size_t i = 0;
  while (i < word.size()) wrapped.push_back(next_scalar_lossy(word, i));
  wrapped.push_back(U'>');
  const std::size_t m = wrapped.size();
  std::vector<std::string> out;
  for (std::size_t n = 3; n <= 6 && n < m; ++n) {
    for (std::size_t start = 0; start + n <= m; ++start) {
      std::string gram;
      append_chars(gram, std::u32string_view(wrapped).substr(start, n));
      out.push_back(std::move(gram));
    }
  }
  return out;
}

}  // namespace tembic
