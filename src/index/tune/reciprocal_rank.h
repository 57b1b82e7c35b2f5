// How well a ranking answers a labelled query: the reciprocal rank of the
// first hit whose node name or path holds the expected text, both compared
// in lower case.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "index/search/search_hit.h"

namespace tembic {

// `text` with every well-formed character replaced by its full Unicode
// lower-case mapping, each character mapped on its own (root locale, no
// context rules), so one character may become several; ill-formed bytes are
// kept as they are.
std::string full_lower_text(std::string_view text);

// 1 / (i + 1) for the first 0-based position i whose hit's full_lower_text
// name holds `expected_lower`, or else whose lower-cased path does; 0 when
// no hit does. `expected_lower` is already lower-cased by the caller, once
// per query.
double reciprocal_rank(std::span<const SearchHit> hits, std::string_view expected_lower);

}  // namespace tembic
