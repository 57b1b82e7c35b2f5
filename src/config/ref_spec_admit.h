// The ref-spec side of rule-set compilation: reading a build's user
// ref-spec sources, checking each ref spec against its
// language's grammar, and compiling the admitted ones; and the bytes each
// source contributes to the rule-set digest.
//
// A user ref spec replaces the built-in one of its language entirely;
// per-file extraction looks the file's language up in UserRefSpecs first.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "base/xxh3.h"
#include "config/ref_spec.h"
#include "config/yaml/ref_spec_reader.h"
#include "language/qz_lang.h"

namespace tembic {

// The compiled user ref specs of one build, one per language.
using UserRefSpecs = std::unordered_map<QzLang, CompiledRefSpec, QzLangHash>;

// One ref-spec source as the build hands it over.
struct RefSpecSource {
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
Result<UserRefSpecs, std::string> admit_ref_spec_sources(std::span<const RefSpecSource> sources);

// The runtime form of a read ref spec, entries whose kind is unknown
// to `lang` and marked optional dropped; an unknown kind otherwise is the
// "unknown node kind" error naming `source`.
Result<RefSpec, std::string> ref_spec_from_document(const SerializableRefSpec& doc, QzLang lang,
                                                    std::string_view source);

// Feeds one normalised ref-spec source to the rule-set digest: the
// nine bytes 00 "refspec" 00, the name, a zero byte, the text's length as a
// little-endian u64, and the text.
void feed_ref_spec_source_digest(Xxh3Stream& state, std::string_view name, std::string_view text);

}  // namespace tembic
