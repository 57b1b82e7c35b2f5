// Resolution table: slots indexed by interned id, a two-pass grouping of the
// pending entries, and the file maps.
#include "resolve/resolution_table.h"

#include <algorithm>

namespace tembic {

std::string_view path_basename(std::string_view path) {
  // Drops one trailing '/' so a directory path still has a name: "src/a/" gives "a", and "/" alone
  // gives an empty name.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Returns the slot of a name, growing the shard's list to reach it: position 7 in a list of 3
// makes it 8 long. The reference holds only until a later call grows the same list, so use it
// before asking for another slot.
TableSlot& table_slot(ResolutionTable& table, InternId name) {
  if (table.slots.empty()) table.slots.resize(kInternShards);
  auto& list = table.slots[intern_shard_of(name)];
  const uint32_t pos = intern_local_of(name);
  if (list.size() < static_cast<size_t>(pos) + 1) list.resize(static_cast<size_t>(pos) + 1);
  return list[pos];
}

std::span<const Candidate> ResolutionTable::candidates_of(InternId name) const {
  if (name == 0 || slots.empty()) return {};
  const auto& list = slots[intern_shard_of(name)];
  const uint32_t pos = intern_local_of(name);
  if (pos >= list.size()) return {};
  const TableSlot s = list[pos];
  // Before finalisation a slot can have a count but no start; it reads as empty until
  // table_finalize places its candidates.
  if (s.count == 0 || s.start == kSlotUnset) return {};
  // Finalisation guarantees start + count <= size; a slot that breaks it is
  // treated as empty rather than read past the array.
  if (static_cast<uint64_t>(s.start) + s.count > candidates.size()) return {};
  return std::span<const Candidate>(candidates).subspan(s.start, s.count);
}

std::optional<uint64_t> ResolutionTable::file_node_of(InternId path) const {
  auto it = file_nodes.find(path);
  if (it == file_nodes.end()) return std::nullopt;
  return it->second;
}

const std::vector<NamedFile>* ResolutionTable::files_named(std::string_view basename) const {
  auto it = basenames.find(basename);
  return it == basenames.end() ? nullptr : &it->second;
}

std::optional<uint64_t> ResolutionTable::binding_of(InternId file, InternId name) const {
  auto it = import_bindings.find(binding_key(file, name));
  if (it == import_bindings.end()) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> ResolutionTable::support_of(std::string_view root) const {
  auto it = include_roots.find(root);
  if (it == include_roots.end()) return std::nullopt;
  return it->second;
}

Result<LanguageFamily> ResolutionTable::family_of(const ShardedInterner& interner, InternId path) const {
  if (path == 0) return kFamilyUnknown;
  // Registered files answer from the map; other paths are classified from their text, so an
  // interner failure can only come from those.
  if (auto it = file_families.find(path); it != file_families.end()) return it->second;
  auto text = interner.intern_text(path);
  if (!text) return fail(text.error());
  return language_family_of_path(*text);
}

std::span<const InternId> ResolutionTable::bases_of(InternId file, InternId type) const {
  if (type == 0 || type_bases.empty()) return {};
  auto it = type_bases.find(binding_key(file, type));
  if (it == type_bases.end()) return {};
  return it->second;
}

Status<> table_add_file(ResolutionTable& table, ShardedInterner& interner, std::string_view path, uint64_t node) {
  auto id = interner.intern_name(path);
  if (!id) return fail(id.error());
  // List entries and keys are built from the interner's text, not from the caller's `path`, so the
  // table does not depend on that buffer.
  auto text = interner.intern_text(*id);
  if (!text) return fail(text.error());
  table.basenames[path_basename(*text)].push_back({*text, node});
  table.file_nodes[*id] = node;
  table.file_families[*id] = language_family_of_path(*text);
  return Unit{};
}

namespace {

// Sorts every list of two or more paths byte-wise and keeps the first entry of
// each path. Stable, so a merged table keeps the same survivor as one shard.
void normalise_basenames(ResolutionTable& table) {
  for (auto& [base, list] : table.basenames) {
    if (list.size() < 2) continue;
    std::stable_sort(list.begin(), list.end(), [](const NamedFile& a, const NamedFile& b) { return a.path < b.path; });
    list.erase(std::unique(list.begin(), list.end(), [](const NamedFile& a, const NamedFile& b) { return a.path == b.path; }),
               list.end());
  }
}

// The longest leading part up to and including a '/' of every registered path.
std::string shared_tree_prefix(const ResolutionTable& table) {
  bool first = true;
  std::string_view prefix;
  for (const auto& [base, list] : table.basenames) {
    for (const auto& nf : list) {
      // Without a '/' rfind gives npos, and npos + 1 wraps to 0, so `dir` is empty and the shared
      // prefix becomes empty too.
      const std::string_view dir = nf.path.substr(0, nf.path.rfind('/') + 1);
      if (first) {
        prefix = dir;
        first = false;
        continue;
      }
      size_t k = 0;
      while (k < prefix.size() && k < dir.size() && prefix[k] == dir[k]) ++k;
      // Cuts back to a whole folder: "src/api/" and "src/app/" share "src/ap", which shrinks to
      // "src/".
      prefix = prefix.substr(0, prefix.substr(0, k).rfind('/') + 1);
    }
  }
  return std::string(prefix);
}

}  // namespace

// Groups candidates by name with a counting pass and a placing pass. For entries A, B, A the
// counts are 2 and 1; A starts at 0 and B at 2, giving A, A, B with each name's candidates in
// pending order. Run it once per table: a second run finds no pending entries and replaces the
// candidates with an empty array.
Status<> table_finalize(ResolutionTable& table) {
  std::vector<PendingEntry> pending = std::move(table.pending);
  table.pending.clear();
  for (const auto& e : pending) {
    if (e.name == 0) return fail_msg("resolution table: pending entry without a name (invariant)");
    table_slot(table, e.name).count += 1;
  }

  std::vector<Candidate> placed(pending.size());
  uint64_t offset = 0;
  uint64_t distinct = 0;
  for (const auto& e : pending) {
    TableSlot& s = table_slot(table, e.name);
    if (s.start == kSlotUnset) {
      s.start = static_cast<uint32_t>(offset);
      offset += s.count;
      // The count restarts as the fill cursor and climbs back to its first value as the entries
      // are placed.
      s.count = 0;
      ++distinct;
    }
    const uint64_t at = static_cast<uint64_t>(s.start) + s.count;
    if (at >= placed.size()) return fail_msg("resolution table: placement beyond the candidate array (invariant)");
    placed[at] = e.candidate;
    s.count += 1;
  }
  table.candidates = std::move(placed);
  table.distinct_names = distinct;
  normalise_basenames(table);
  table.tree_prefix = shared_tree_prefix(table);
  return Unit{};
}

// Joins unfinalised shards and finalises once. Shard order decides the order of a name's
// candidates and which node a repeated path gets, so shards must come in row order to match a
// single-shard build. Import bindings, include roots and type bases are not carried over.
Result<ResolutionTable> table_merge(std::vector<ResolutionTable> shards) {
  ResolutionTable out;
  size_t total = 0;
  for (const auto& s : shards) total += s.pending.size();
  out.pending.reserve(total);
  for (auto& s : shards) {
    out.pending.insert(out.pending.end(), s.pending.begin(), s.pending.end());
    for (const auto& [path, node] : s.file_nodes) out.file_nodes[path] = node;
    for (const auto& [path, family] : s.file_families) out.file_families[path] = family;
    for (auto& [base, list] : s.basenames) {
      auto& dst = out.basenames[base];
      dst.insert(dst.end(), list.begin(), list.end());
    }
  }
  // Drops the shards before finalisation allocates the candidate array, so the two are not held at
  // once.
  shards.clear();
  auto st = table_finalize(out);
  if (!st) return fail(st.error());
  return out;
}

}  // namespace tembic
