// The model tier record of a generation ("ann.model.json"): which static
// embedder built the vector index, and the tuning command's decisions on
// optional ranking features. A small JSON object, written by the warm-up step
// and rewritten by tuning. The reader is strict about the keys that identify
// the embedder and lenient about the descriptive ones; it has no error
// value, since a record it cannot use only switches features off.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tembic {

// The record is small; a larger file is not one.
inline constexpr uint64_t kMaxAnnModelJsonBytes = uint64_t{1} << 20;

// A base-16 number within 128 bits: an optional leading "+", then at least
// one digit 0-9, a-f or A-F (leading zeros do not count against the width).
std::optional<unsigned __int128> parse_hex128(std::string_view text);

struct ModelTierRecord {
  std::string model_id;
  uint64_t dim = 0;
  std::string normalization;
  uint32_t version = 0;
  bool learned = false;
  std::string tier = "lexical";
  std::optional<unsigned __int128> weights_hash;
  std::string retrofit = "none";
  std::string train_kinds = "all";
  std::optional<std::string> note;
  std::optional<bool> bm25;
  bool operator==(const ModelTierRecord&) const = default;
};

// The record in `text`, or none. Refused: not one JSON object (white space
// may follow it); `model_id` or `normalization` not a string; `dim` or
// `version` not an integer without sign, fraction or exponent within 64 bits
// (`version` keeps its low 32 bits); `learned` not a boolean; `weights_hash`,
// `note` or `bm25` neither absent, null nor of their type (string, string,
// boolean); a `weights_hash` text that is not base 16 ("+" allowed first)
// within 128 bits. `tier`, `retrofit` and `train_kinds` of another type take
// their defaults. Other keys are ignored.
std::optional<ModelTierRecord> parse_ann_model_json(std::string_view text);

// parse_ann_model_json of "ann.model.json" in `generation_dir`; none as well
// when the file is missing, a link, not a regular file, larger than
// kMaxAnnModelJsonBytes or not UTF-8.
std::optional<ModelTierRecord> read_ann_model_json(const std::string& generation_dir);
// The same for the record file at `path`.
std::optional<ModelTierRecord> read_ann_model_json_file(const std::string& path);

// The tuning command's decision on the BM25 switch, and its account of it.
struct Bm25Verdict {
  bool enabled = false;
  std::string gate;
};

// The written form: one line of JSON and a line feed, no spaces, the keys in
// the order model_id, dim, normalization, version, learned, tier,
// weights_hash (null or 32 lower-case hex digits), retrofit, train_kinds,
// then bm25 and bm25_gate when `verdict` is given, then note when the record
// has one. The record's own `bm25` is not written: the verdict replaces it.
// Strings take the standard JSON escapes.
std::string ann_model_json_line(const ModelTierRecord& record, const std::optional<Bm25Verdict>& verdict);

}  // namespace tembic
