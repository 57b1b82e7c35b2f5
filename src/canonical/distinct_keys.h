// Distinct node keys within one file. Two definitions of a file whose default
// keys are equal (nested classes of one name in different parents, overloads
// whose first line stops before the parameters, alternative definitions of
// one function) would be one node. The first keeps its key; each later one
// gets, in this order of tries, the first key that no other definition of the
// file has: its enclosing definitions' names before its key
// ("Second.Factory"), then its whole header written on one line in place of
// its signature, then that with its place among those still equal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "outline/outline_item.h"

namespace tembic {

// How a header's comments are written: "#" to the line end as well as the
// "//" and "/* */" forms.
struct HeaderSyntax {
  bool hash_comments = false;
};

// The text of the header of `e` in `text` on one line: from the line of its
// signature (the entry's start when the signature is not found there) up to
// the first "{", ";", "=" or ":" outside brackets and quotes, comments
// dropped, white space runs made one space, none just inside brackets or
// before a comma. At most 4096 bytes of the text are read.
std::string header_on_one_line(std::string_view text, const OutlineEntry& e, HeaderSyntax syntax);

// Sets `key` of every item and member whose default key (canonical_id.h)
// repeats an earlier one of `items`; clears it on all others. `text` is the
// file's source the entries' offsets point into.
void assign_distinct_keys(std::vector<OutlineItem>& items, std::string_view text, HeaderSyntax syntax);

}  // namespace tembic
