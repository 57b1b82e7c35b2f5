// The term tokenizer of the lexical channels, the phrase conjunction, the
// postings producer and the dense channel's words: one text cut into
// lower-case tokens at non-alphanumeric characters and at lower-to-upper
// case changes, from the Unicode library's property data and case mappings
// (one Unicode version for both).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tembic {

// The tokens of `text`, in order, duplicates kept. A token is a run of
// alphanumeric characters (Alphabetic, or Numeric in the general-category
// sense); every other character only separates tokens. Inside a run a new
// token starts at an Uppercase character that directly follows a Lowercase
// or numeric one, so parseXMLNode gives parse and xmlnode, getX2Y gives get,
// x2 and y. Each character becomes its own full lower-case mapping, with no
// context rule (İ gives i and U+0307, Σ always gives σ). Ill-formed UTF-8
// parts read as U+FFFD and so separate. Never fails; safe from any thread.
std::vector<std::string> identifier_tokens(std::string_view text);

namespace detail {
// The same tokens computed through the Unicode library for every character,
// without the shortcut identifier_tokens takes for all-ASCII texts; exposed
// so a test can check that both agree.
std::vector<std::string> identifier_tokens_unicode(std::string_view text);
}  // namespace detail

}  // namespace tembic
