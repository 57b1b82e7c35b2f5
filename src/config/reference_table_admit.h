// The reference-table side of rule-set compilation: reading a build's user
// reference-table sources, checking each reference table against its
// language's grammar, and compiling the admitted ones; and the bytes each
// source contributes to the rule-set digest.
//
// A user reference table replaces the built-in one of its language entirely;
// per-file extraction looks the file's language up in UserReferenceTables first.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "base/xxh3.h"
#include "config/reference_table.h"
#include "config/yaml/reference_table_reader.h"
#include "language/qz_lang.h"

namespace tembic {

// The compiled user reference tables of one build, one per language.
using UserReferenceTables = std::unordered_map<QzLang, CompiledRefSpec, QzLangHash>;

// One reference-table source as the build hands it over.
struct ReferenceTableSource {
  std::string_view name;
  std::string_view text;
};

// Reads and admits `sources` in the given order (the caller passes them
// normalised: sorted by name, then text, exact duplicates removed). Each
// source's documents are all read before any is admitted. Errors, the first
// one ending the call:
//   "{source}: parse ref spec: {reader's message}"
//   "unknown language '{}' in ref spec {} — register the custom language first"
//   "unknown node kind '{}' in {} of ref spec for language '{}' ({}); fix the kind or mark the entry `optional: true`"
//   "two ref specs target language '{}' (second in {}) — exactly one spec per language"
Result<UserReferenceTables, std::string> admit_reference_table_sources(std::span<const ReferenceTableSource> sources);

// The runtime form of a read reference table, entries whose kind is unknown
// to `lang` and marked optional dropped; an unknown kind otherwise is the
// "unknown node kind" error naming `source`.
Result<RefSpec, std::string> reference_table_from_document(const SerializableRefSpec& doc, QzLang lang,
                                                    std::string_view source);

// Feeds one normalised reference-table source to the rule-set digest: the
// nine bytes 00 "refspec" 00, the name, a zero byte, the text's length as a
// little-endian u64, and the text.
void feed_reference_table_source_digest(Xxh3Stream& state, std::string_view name, std::string_view text);

}  // namespace tembic
