// Embedded regions of markup files: the script, style and front-matter
// blocks of html, vue, svelte and astro files, each with the name of its
// language. Extraction parses each region on its own with the region as the
// parser's only included range, so positions in the region's tree are
// positions in the whole file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/node_ref.h"
#include "language/support_lang.h"

namespace tembic {

// A text range: rows and columns zero-based as the parser reports them
// (columns in bytes), end exclusive.
struct Range48 {
  uint64_t start_row = 0;
  uint64_t start_column = 0;
  uint64_t end_row = 0;
  uint64_t end_column = 0;
  uint64_t start_byte = 0;
  uint64_t end_byte = 0;
  bool operator==(const Range48&) const = default;
};

struct EmbeddedRegion {
  // The element's `lang` attribute as written, or the default of its kind.
  std::string language;
  std::vector<Range48> ranges;  // exactly one
};

// The regions of a parsed file, in this order: front-matter blocks (astro
// only, named "ts"), then script elements (default "js"), then style
// elements (default "css"), each group in document order. An element without
// a `raw_text` child gives no region. Empty for every other language.
std::vector<EmbeddedRegion> embedded_regions(const NodeRef& root, SupportLang lang);

// The text of the first `lang` attribute (name compared exactly) of an
// element that has a value, or none.
std::optional<std::string> element_lang_attribute(const NodeRef& element, SupportLang lang);

}  // namespace tembic
