// The encoder's tokenizer: "tokenizer.json" of one family (a WordPiece model
// behind the BERT normaliser and pre-tokeniser) loaded into a
// `WordPieceTokenizer`, and texts turned into the token ids the encoder was
// trained on. Also the character n-grams of one word for the static
// embedder's n-gram features.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace tembic {

// Hashing and equality that also take a string_view, so a lookup by view
// allocates nothing.
struct VocabHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Token text (exact bytes) to id; several texts may share an id.
using Vocabulary = std::unordered_map<std::string, uint32_t, VocabHash, std::equal_to<>>;

// A loaded tokenizer. Only read after `load_tokenizer` made it: any number
// of threads may encode with one at once.
struct WordPieceTokenizer {
  // Put in front of every piece of a word after its first piece.
  std::string continuing_subword_prefix;
  Vocabulary vocabulary;
  // The distinct byte lengths of the vocabulary's texts, longest first: a
  // candidate of any other length cannot be found, so none is looked up.
  std::vector<std::size_t> entry_lengths;
  // A word with more characters than this becomes the unk id alone.
  uint64_t max_input_chars_per_word = 100;
  uint32_t unk_id = 0;
  uint32_t cls_id = 0;  // first id of every encoded text ("[CLS]")
  uint32_t sep_id = 0;  // last id of every encoded text ("[SEP]")
  bool lowercase = true;
  // Decompose canonically and drop combining marks.
  bool strip_accents = true;
  // Drop control characters, turn white space into spaces.
  bool clean_text = true;
  // Put spaces around CJK ideographs.
  bool handle_chinese_chars = true;
};

// Reads the bytes of "tokenizer.json". Fails with the first failing check's
// message ("tokenizer.json: ..."), or "tokenizer.json parse: " and the JSON
// reader's text for a syntax error; keys it does not consult (added tokens,
// the post-processor, the decoder, truncation, padding) are ignored. The
// vocabulary's ids are checked in ascending bytewise order of their texts.
Result<WordPieceTokenizer> load_tokenizer(std::string_view bytes);

// The id of `token`, or "tokenizer.json: vocab lacks \"<token>\"".
Result<uint32_t> vocab_id(const Vocabulary& vocabulary, std::string_view token);

// The ids of `text`: the [CLS] id, the ids of the text's word pieces, the
// [SEP] id. Never fails and never truncates; bytes that are not UTF-8 read
// as U+FFFD. With `stop_after`, no further word is read once that many ids
// ([CLS] included) exist: the first `stop_after` ids and the last are those
// of the whole text, so a cut to at most `stop_after` + 1 ids that keeps the
// last one gives the same ids.
std::vector<uint32_t> wordpiece_encode(const WordPieceTokenizer& tokenizer, std::string_view text,
                                       std::size_t stop_after = std::numeric_limits<std::size_t>::max());

// The character n-grams of `word` wrapped as "<" word ">": for n = 3 to 6,
// every run of n characters by ascending start, except the run that is the
// whole wrapped word; ordered by n, then start, repeats kept. A word of at
// most one character gives none.
std::vector<std::string> word_char_ngrams(std::string_view word);

}  // namespace tembic
