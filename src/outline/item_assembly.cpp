// Item assembly: continued items folded into the one before them, then
// `memberOf` adoption, one level deep.
#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "outline/outline_item.h"

namespace tembic {

namespace {

// Folds each continuing match into the kept match before it when both name
// the same thing; compacts `matches` in place.
void fold_continued_matches(std::vector<OutlineMatch>& matches) {
  // Both the number of matches kept so far and the next slot to write. It never exceeds i, so
  // writing there cannot overwrite a match that is still to be read.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    OutlineMatch& m = matches[i];
    // The comparison is with the last kept match, not the last one read, so a run of continuations
    // collapses into one item. A continuing match at the very start has nothing to join and is
    // kept as an ordinary item.
    if (m.continues_previous && kept > 0) {
      OutlineItem& prev = matches[kept - 1].item;
      const OutlineEntry& e = m.item.entry;
      if (prev.entry.name == e.name && prev.entry.symbol_type == e.symbol_type) {
        // The end only ever grows; a continuation that ends inside the previous item adds its
        // members but leaves the range alone. Byte, row and column move together so they keep
        // describing one position.
        if (e.end_byte > prev.entry.end_byte) {
          prev.entry.end_byte = e.end_byte;
          prev.entry.end_row = e.end_row;
          prev.entry.end_column = e.end_column;
        }
        for (OutlineMember& member : m.item.members) prev.members.push_back(std::move(member));
        continue;
      }
    }
    // Skips moving an element onto itself while nothing has been folded yet.
    if (kept != i) matches[kept] = std::move(m);
    ++kept;
  }
  matches.resize(kept);
}

}  // namespace

std::vector<OutlineItem> assemble_outline_items(std::vector<OutlineMatch> matches) {
  fold_continued_matches(matches);
  bool any_member_of = false;
  for (const OutlineMatch& m : matches) any_member_of = any_member_of || m.member_of.has_value();
  std::vector<OutlineItem> out;
  out.reserve(matches.size());
  if (!any_member_of) {
    for (OutlineMatch& m : matches) out.push_back(std::move(m.item));
    return out;
  }

  // The first non-import item of each name that carries no `memberOf`.
  std::unordered_map<std::string_view, std::size_t> by_name;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    const OutlineMatch& m = matches[i];
    // emplace ignores later items of the same name, so the first wins. The keys are views into the
    // entries' names, so lookups have to finish before the items are moved out below.
    if (!m.member_of && !m.item.is_import) by_name.emplace(m.item.entry.name, i);
  }
  constexpr std::size_t kTopLevel = static_cast<std::size_t>(-1);
  std::vector<std::size_t> adopter(matches.size(), kTopLevel);
  for (std::size_t i = 0; i < matches.size(); ++i) {
    const OutlineMatch& m = matches[i];
    // A match with members of its own stays top-level, which keeps the nesting to one level.
    if (!m.member_of || !m.item.members.empty()) continue;
    if (auto it = by_name.find(*m.member_of); it != by_name.end()) adopter[i] = it->second;
  }
  // Top-level items are placed first because a member may precede its adopter. With matches m1
  // (memberOf T), T, m2 (memberOf T), adopter is {1, none, 1}, T lands at position 0, and m1 and
  // m2 are then appended to it in that order.
  std::vector<std::size_t> position(matches.size(), kTopLevel);
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (adopter[i] != kTopLevel) continue;
    position[i] = out.size();
    out.push_back(std::move(matches[i].item));
  }
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (adopter[i] == kTopLevel) continue;
    OutlineItem& item = matches[i].item;
    item.entry.is_member = true;
    // The adopter's position is always set: by_name holds only matches without memberOf, and those
    // are never adopted themselves.
    out[position[adopter[i]]].members.push_back(OutlineMember{std::move(item.entry), item.is_exported});
  }
  return out;
}

bool join_members_of_same_item(std::vector<OutlineItem>& items, OutlineItem& item) {
  auto same = std::find_if(items.begin(), items.end(), [&](const OutlineItem& i) {
    return i.entry.start_byte == item.entry.start_byte && i.entry.kind == item.entry.kind &&
           i.entry.symbol_type == item.entry.symbol_type;
  });
  if (same == items.end()) return false;
  for (OutlineMember& m : item.members) same->members.push_back(std::move(m));
  item.members.clear();
  // Members from the two trees are interleaved by start byte; on equal starts the stable sort
  // keeps those already present ahead of the ones just added.
  std::stable_sort(same->members.begin(), same->members.end(), [](const OutlineMember& a, const OutlineMember& b) {
    return a.entry.start_byte < b.entry.start_byte;
  });
  return true;
}

}  // namespace tembic
