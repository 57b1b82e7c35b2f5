// The digests that decide whether a stored product may be reused: the
// extraction key of a file (`extraction_key`, language/grammar_digest.h: its
// language's grammar digest combined with the build's rule-set digest) and
// the content digest of its text. A file's storage identity is in
// base/storage_identity.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "language/grammar_digest.h"
#include "language/qz_lang.h"

namespace tembic {

// XXH3-64 (seed 0) of the text's bytes exactly as given.
uint64_t content_digest(std::string_view text);

// A language's display name with its grammar fingerprint.
std::pair<std::string, uint64_t> language_label(QzLang lang);

}  // namespace tembic
