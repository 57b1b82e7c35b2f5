/*
 * Finds definitions of one file whose default keys collide and gives each later one a key of its
 * own. A first pass lists the items and members with their default keys, a second records those
 * keys in a set, and a third renames the repeats, checking each candidate against that set. Header
 * text is scanned only when the enclosing names did not settle a collision. An empty key on an
 * entry means that its default key holds.
 */
#include "canonical/distinct_keys.h"

#include <algorithm>
#include <unordered_set>

#include "canonical/canonical_id.h"

namespace tembic {

namespace {

// Counted from where the scan starts, it bounds the work when a bracket never closes and no stop
// character can count.
constexpr size_t kHeaderScanLimit = 4096;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// One definition of the file in key order: an item or one of its members.
struct KeyedEntry {
  // Points into the caller's items, so neither they nor their member lists may be resized while
  // entries are in use.
  OutlineEntry* entry = nullptr;
  size_t item = 0;  // index of the item (the member's own item)
  bool member = false;
  std::string key;  // the default key
};

NodeKind entry_kind(const OutlineItem& item, const OutlineEntry& e, bool member) {
  // An import is keyed by its name alone, since the Import kind takes no signature.
  return !member && item.is_import ? NodeKind::Import : symbol_kind_table(e.symbol_type);
}

// The names of the items whose spans hold item `of` (and differ from it),
// outermost first, each followed by ".".
std::string enclosing_prefix(const std::vector<OutlineItem>& items, size_t of) {
  const OutlineEntry& e = items[of].entry;
  std::vector<const OutlineEntry*> outer;
  for (size_t i = 0; i < items.size(); ++i) {
    const OutlineEntry& o = items[i].entry;
    if (i == of || items[i].is_import) continue;
    // Shared edges count as enclosing but equal spans do not, or two items of one span would each
    // enclose the other.
    if (o.start_byte <= e.start_byte && e.end_byte <= o.end_byte &&
        (o.start_byte != e.start_byte || o.end_byte != e.end_byte))
      outer.push_back(&o);
  }
  std::stable_sort(outer.begin(), outer.end(), [](const OutlineEntry* a, const OutlineEntry* b) {
    // At equal starts the longer span is the outer one: 0-100 comes before 0-50.
    return a->start_byte != b->start_byte ? a->start_byte < b->start_byte : a->end_byte > b->end_byte;
  });
  std::string prefix;
  for (const OutlineEntry* o : outer) prefix.append(o->name).push_back('.');
  return prefix;
}

}  // namespace

std::string header_on_one_line(std::string_view text, const OutlineEntry& e, HeaderSyntax syntax) {
  if (e.start_byte >= text.size()) return {};
  const size_t end = static_cast<size_t>(std::min<uint64_t>(e.end_byte, text.size()));
  size_t at = static_cast<size_t>(e.start_byte);
  if (!e.signature.empty()) {
    // Cutting only the tail keeps the offset absolute and stops a match beyond the entry's end.
    const size_t found = text.substr(0, end).find(e.signature, at);
    if (found != std::string_view::npos) at = found;
  }
  const size_t stop = std::min(end, at + kHeaderScanLimit);
  std::string out;
  int depth = 0;
  bool pending_space = false;
  // A space is written only once the next character is known: "f( a , b )" becomes "f(a, b)", and
  // trailing white space vanishes.
  auto put = [&](char c) {
    const bool closing = c == ')' || c == ']' || c == ',';
    const bool after_open = !out.empty() && (out.back() == '(' || out.back() == '[');
    if (pending_space && !out.empty() && !closing && !after_open) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  };
  for (size_t i = at; i < stop; ++i) {
    const char c = text[i];
    const bool line_comment = (c == '/' && i + 1 < stop && text[i + 1] == '/') || (c == '#' && syntax.hash_comments);
    if (line_comment) {
      while (i < stop && text[i] != '\n') ++i;
      // The loop's own step skips the newline, so the space it stood for is noted here.
      pending_space = true;
      continue;
    }
    if (c == '/' && i + 1 < stop && text[i + 1] == '*') {
      const size_t close = text.substr(0, stop).find("*/", i + 2);
      i = close == std::string_view::npos ? stop : close + 1;
      pending_space = true;
      continue;
    }
    if (is_space(c)) {
      pending_space = true;
      continue;
    }
    if (c == '"' || c == '\'' || c == '`') {
      put(c);
      for (++i; i < stop && text[i] != c; ++i) {
        // The backslash and the character after it are copied together, so an escaped quote does
        // not end the text.
        if (text[i] == '\\' && i + 1 < stop) out.push_back(text[i++]);
        out.push_back(text[i]);
      }
      if (i < stop) out.push_back(c);
      continue;
    }
    // Depth keeps parameters whole: "f(a: int = 1):" ends at the last colon, giving "f(a: int =
    // 1)".
    if (depth == 0 && (c == '{' || c == ';' || c == '=' || c == ':')) break;
    if (c == '(' || c == '[') ++depth;
    // A stray closing bracket must not take depth below zero, where the stop test would no longer
    // hold.
    if ((c == ')' || c == ']') && depth > 0) --depth;
    put(c);
  }
  return out;
}

void assign_distinct_keys(std::vector<OutlineItem>& items, std::string_view text, HeaderSyntax syntax) {
  std::vector<KeyedEntry> entries;
  for (size_t i = 0; i < items.size(); ++i) {
    OutlineItem& item = items[i];
    OutlineEntry& e = item.entry;
    e.key.clear();
    entries.push_back({&e, i, false, item_key(e.name, entry_kind(item, e, false), e.signature)});
    for (OutlineMember& m : item.members) {
      m.entry.key.clear();
      entries.push_back({&m.entry, i, true,
                         member_key(e.name, m.entry.name, entry_kind(item, m.entry, true), m.entry.signature)});
    }
  }
  // Holds all default keys before any repeat is renamed, so a new key cannot take the default of a
  // definition further down.
  std::unordered_set<std::string> taken;
  taken.reserve(entries.size());
  std::vector<size_t> repeated;
  for (size_t k = 0; k < entries.size(); ++k)
    if (!taken.insert(entries[k].key).second) repeated.push_back(k);
  for (size_t k : repeated) {
    KeyedEntry& ke = entries[k];
    const OutlineItem& item = items[ke.item];
    const std::string prefix = enclosing_prefix(items, ke.item);
    std::string key = prefix + ke.key;
    // With no prefix the key is the default one, already taken, so the header is tried next.
    if (!prefix.empty() && taken.insert(key).second) {
      ke.entry->key = std::move(key);
      continue;
    }
    std::string base = prefix;
    if (ke.member) base.append(item.entry.name).push_back('.');
    base.append(ke.entry->name);
    base.push_back('\x1f');
    base.append(header_on_one_line(text, *ke.entry, syntax));
    key = base;
    // Counting starts at 2 because the bare base stands for the first place. Where the header
    // equals the signature and there is no prefix, the default key already holds the base, so the
    // second definition ends in 0x1F and "2", the third in "3".
    for (uint64_t place = 2; !taken.insert(key).second; ++place) {
      key = base;
      key.push_back('\x1f');
      key.append(std::to_string(place));
    }
    ke.entry->key = std::move(key);
  }
}

}  // namespace tembic
