/*
 * Converts between the JSON text of a model tier record and its in-memory form. Reading narrows
 * step by step: a directory gives a path, the path a size-capped text, and the text a record, with
 * each failure on the way ending as an empty optional. Writing joins the pieces by hand and sends
 * free text through one escaping helper. The hash crosses as hex text, so the parser and the
 * writer must keep agreeing on that form.
 */
#include "ann/model_tier_record.h"

#include <nlohmann/json.hpp>

#include "base/hex_text.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/utf8.h"

namespace tembic {

namespace {

using nlohmann::json;

// The pointer borrows from `object` and is valid only while that lives. A key holding JSON null
// still gives a non-null pointer, so callers for whom null means absent test for it themselves.
const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A string member, or `fallback` when absent or of another type.
std::string lenient_text(const json& object, const char* key, const char* fallback) {
  const json* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

// A JSON string of `text`; a text that is not UTF-8 is written with each
// ill-formed part replaced, since JSON holds only Unicode text.
std::string json_text(std::string_view text) {
  // dump() throws on ill-formed UTF-8 by default, so the text is repaired before it gets there.
  json value = is_valid_utf8(text) ? std::string(text) : decode_utf8_lossy(text);
  return value.dump();
}

}  // namespace

std::optional<unsigned __int128> parse_hex128(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned __int128 value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    // Tested before the shift, which would push the top four bits out. For "1" and 32 zeros, the
    // value is 2^124 after 32 digits, so the 33rd is refused; leading zeros leave it at 0 and
    // pass.
    if (value >> 124 != 0) return std::nullopt;
    value = value << 4 | digit;
  }
  return value;
}

std::optional<ModelTierRecord> parse_ann_model_json(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value, which is not an object either, so
  // the next test catches both cases.
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  ModelTierRecord r;

  const json* model_id = member(doc, "model_id");
  if (!model_id || !model_id->is_string()) return std::nullopt;
  r.model_id = model_id->get<std::string>();
  const json* dim = member(doc, "dim");
  if (!dim || !dim->is_number_unsigned()) return std::nullopt;
  r.dim = dim->get<uint64_t>();
  const json* normalization = member(doc, "normalization");
  if (!normalization || !normalization->is_string()) return std::nullopt;
  r.normalization = normalization->get<std::string>();
  const json* version = member(doc, "version");
  if (!version || !version->is_number_unsigned()) return std::nullopt;
  r.version = static_cast<uint32_t>(version->get<uint64_t>());
  const json* learned = member(doc, "learned");
  if (!learned || !learned->is_boolean()) return std::nullopt;
  r.learned = learned->get<bool>();

  r.tier = lenient_text(doc, "tier", "lexical");
  // Null counts as absent, matching what the writer puts for a missing hash; a malformed hash
  // refuses the whole record.
  if (const json* v = member(doc, "weights_hash"); v && !v->is_null()) {
    if (!v->is_string()) return std::nullopt;
    r.weights_hash = parse_hex128(v->get_ref<const std::string&>());
    if (!r.weights_hash) return std::nullopt;
  }
  if (const json* v = member(doc, "note"); v && !v->is_null()) {
    if (!v->is_string()) return std::nullopt;
    r.note = v->get<std::string>();
  }
  r.retrofit = lenient_text(doc, "retrofit", "none");
  // Left empty when absent or null, which keeps "no decision" distinct from false.
  if (const json* v = member(doc, "bm25"); v && !v->is_null()) {
    if (!v->is_boolean()) return std::nullopt;
    r.bm25 = v->get<bool>();
  }
  r.train_kinds = lenient_text(doc, "train_kinds", "all");
  return r;
}

std::optional<ModelTierRecord> read_ann_model_json(const std::string& generation_dir) {
  return read_ann_model_json_file(path_join(generation_dir, "ann.model.json"));
}

std::optional<ModelTierRecord> read_ann_model_json_file(const std::string& path) {
  auto text = read_file_no_follow(path, kMaxAnnModelJsonBytes);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return parse_ann_model_json(*text);
}

std::string ann_model_json_line(const ModelTierRecord& r, const std::optional<Bm25Verdict>& verdict) {
  // Built by hand because a default json object would sort its keys.
  std::string out = "{\"model_id\":" + json_text(r.model_id);
  out += ",\"dim\":" + std::to_string(r.dim);
  out += ",\"normalization\":" + json_text(r.normalization);
  out += ",\"version\":" + std::to_string(r.version);
  out += r.learned ? ",\"learned\":true" : ",\"learned\":false";
  out += ",\"tier\":" + json_text(r.tier);
  out += ",\"weights_hash\":";
  if (r.weights_hash) {
    out += '"';
    out += hex128(*r.weights_hash);
    out += '"';
  } else {
    out += "null";
  }
  out += ",\"retrofit\":" + json_text(r.retrofit);
  out += ",\"train_kinds\":" + json_text(r.train_kinds);
  // The parser does not read `bm25_gate` back, so the gate text is lost when a parsed record is
  // rewritten without a verdict.
  if (verdict) {
    out += verdict->enabled ? ",\"bm25\":true" : ",\"bm25\":false";
    out += ",\"bm25_gate\":" + json_text(verdict->gate);
  }
  if (r.note) out += ",\"note\":" + json_text(*r.note);
  out += "}\n";
  return out;
}

}  // namespace tembic
