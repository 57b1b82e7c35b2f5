// OutlineItem: one definition found in a file, with its members; and the raw
// results of a walk (OutlineMatch, RecoveryEvent) before item assembly.
// Positions are byte offsets, rows from 0, and columns from 0 counted in
// characters (UTF-8 lead bytes) from the last line feed before the offset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outline/symbol_kind.h"

namespace tembic {

// What an item and a member have in common.
struct OutlineEntry {
  std::string name;
  // Empty when signatures are off for the rule; else the rendered signature
  // template, or the first non-blank line of the node's text from its
  // declaration on (past leading annotations, decorators and attributes),
  // trimmed.
  std::string signature;
  // The node key when the default one (name and signature) repeats an
  // earlier definition's of the file (canonical/distinct_keys.h); empty for
  // the default key.
  std::string key;
  // The matched node's kind name as the grammar spells it. Refers to the
  // grammar's own kind-name table, which lives as long as the process.
  std::string_view kind;
  uint64_t start_byte = 0;
  uint64_t end_byte = 0;  // after swallow recovery: the end of the node's own content
  uint64_t start_row = 0;
  uint64_t start_column = 0;
  uint64_t end_row = 0;
  uint64_t end_column = 0;
  bool is_member = false;
  SymbolKind symbol_type = SymbolKind::File;
};

struct OutlineMember {
  OutlineEntry entry;  // is_member true
  bool is_public = true;
};

struct OutlineItem {
  std::vector<OutlineMember> members;  // in the order found
  OutlineEntry entry;                  // is_member false
  bool is_import = false;
  bool is_exported = true;
};

// One raw result of the walk: the item, the rendered `memberOf` of its rule
// (absent when the rule has none or it rendered empty), and whether the rule
// is `continuesPrevious`.
struct OutlineMatch {
  OutlineItem item;
  std::optional<std::string> member_of;
  bool continues_previous = false;
};

// One swallow recovery: the start byte of the repaired node and the number of
// items emitted since then whose nodes start at or after the lift floor.
struct RecoveryEvent {
  uint32_t start_byte = 0;
  uint32_t lifted_items = 0;
};

// Turns one walk's matches into items. First, a `continues_previous` match
// whose preceding kept match has the same name and symbol type is folded
// into it: that item's end moves to the match's end and the match is dropped.
// Then a match whose `member_of` names a
// non-import item of the same walk without `member_of` (first by that name)
// and that has no members of its own becomes that item's last member
// (is_public = its is_exported); all others stay top-level, in match order.
// One level only. Consumes `matches`; cannot fail.
std::vector<OutlineItem> assemble_outline_items(std::vector<OutlineMatch> matches);

// Gives `item`'s members to the item of `items` that starts where it does
// with the same kind and symbol type (the one definition read from two
// trees), keeping that item's members in document order. False, and nothing
// moved, when `items` holds no such item.
bool join_members_of_same_item(std::vector<OutlineItem>& items, OutlineItem& item);

}  // namespace tembic
