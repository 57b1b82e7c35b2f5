/*
 * Thin wrappers that hash a text and pair a language's name with its grammar fingerprint.
 */
#include "ingest/pipeline/extraction_key.h"

#include "base/xxh3.h"

namespace tembic {

uint64_t content_digest(std::string_view text) { return xxh3_64(text); }

std::pair<std::string, uint64_t> language_label(QzLang lang) {
  return {display_language(lang), grammar_fingerprint(lang)};
}

}  // namespace tembic
