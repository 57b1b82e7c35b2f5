// The resolution table: everything the resolver consults besides the reference
// itself. Definitions grouped by name (their candidates), file nodes by path
// and by basename, import bindings, and include-root support counts.
//
// Built on one thread (pending entries and files, then `table_finalize`),
// completed with bindings and roots, then read by any number of resolver
// threads without locks. Texts are the interner's copies, so a table must not
// outlive its interner.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/seeded_hash.h"
#include "resolve/call_arity.h"
#include "resolve/interner.h"
#include "resolve/language_family.h"

namespace tembic {

inline uint64_t binding_key(InternId file, InternId name) {
  return (static_cast<uint64_t>(file) << 32) | name;
}

// One definition that a reference may mean.
struct Candidate {
  uint64_t node = 0;  // the definition's NodeId
  InternId owner = 0;  // enclosing definition's name; 0 = none; the sentinel when unreferenced
  InternId file = 0;  // path of the file holding the definition
  uint8_t kind = 0;  // NodeKind
  bool exported = false;
  LanguageFamily family = kFamilyUnknown;  // of the file's language
  ParameterRange params{};  // the arguments a call of it may pass (any, for what is not callable)
};

struct PendingEntry {
  InternId name = 0;  // never 0
  Candidate candidate;
};

inline constexpr uint32_t kSlotUnset = 0xFFFFFFFFu;

struct TableSlot {
  uint32_t start = kSlotUnset;
  uint32_t count = 0;
};

// A file registered under a basename.
struct NamedFile {
  std::string_view path;
  uint64_t node = 0;
};

struct ResolutionTable {
  std::vector<PendingEntry> pending;
  std::vector<Candidate> candidates;
  // 64 lists indexed like the interner: list (name - 1) >> 26, position
  // (name - 1) & 0x3FFFFFF. Created together on the first slot access.
  std::vector<std::vector<TableSlot>> slots;
  uint64_t distinct_names = 0;
  std::unordered_map<InternId, uint64_t> file_nodes;
  // Key: file path id << 32 | local name id.
  std::unordered_map<uint64_t, uint64_t> import_bindings;
  std::unordered_map<std::string_view, std::vector<NamedFile>, SeededTextHash, std::equal_to<>> basenames;
  std::unordered_map<std::string_view, uint32_t, SeededTextHash, std::equal_to<>> include_roots;
  // The leading part, up to and including a '/', that every registered
  // file's path shares (the tree's root); empty when they share none. Set
  // by finalisation.
  std::string tree_prefix;
  // The language family of every registered file, by path id.
  std::unordered_map<InternId, LanguageFamily> file_families;
  // Every (file path id << 32 | name id) that an import of the file names:
  // its local name (alias, else name) and its qualifier, resolved or not.
  std::unordered_set<uint64_t> imported_names;
  // (file path id << 32 | alias id) -> the name an import of the file gives
  // that alias.
  std::unordered_map<uint64_t, InternId> import_aliases;
  // File path id -> the modules its star imports ("from m import *") name,
  // in reference order.
  std::unordered_map<InternId, std::vector<InternId>> star_imports;
  // (file path id << 32 | type name id) -> the names of the types that the
  // file's own implementations give as that type's bases, in reference order.
  std::unordered_map<uint64_t, std::vector<InternId>> type_bases;

  void append_pending(InternId name, const Candidate& c) { pending.push_back({name, c}); }

  // The name's candidates in table order; empty when it has none.
  std::span<const Candidate> candidates_of(InternId name) const;
  std::optional<uint64_t> file_node_of(InternId path) const;
  const std::vector<NamedFile>* files_named(std::string_view basename) const;
  std::optional<uint64_t> binding_of(InternId file, InternId name) const;
  std::optional<uint32_t> support_of(std::string_view root) const;
  // The registered file's family, else the family its path text is
  // recognised as.
  Result<LanguageFamily> family_of(const ShardedInterner& interner, InternId path) const;
  bool imports_name(InternId file, InternId name) const {
    return name != 0 && imported_names.contains(binding_key(file, name));
  }
  // The name an import of the file binds to `alias`, or 0.
  InternId aliased_name(InternId file, InternId alias) const {
    if (alias == 0 || import_aliases.empty()) return 0;
    auto it = import_aliases.find(binding_key(file, alias));
    return it == import_aliases.end() ? 0 : it->second;
  }
  // The bases the file gives a type; empty when it gives none.
  std::span<const InternId> bases_of(InternId file, InternId type) const;
};


// The name's slot for update, created unset when absent.
TableSlot& table_slot(ResolutionTable& table, InternId name);

// Registers a file under its path (interned here), its basename and its
// language family.
Status<> table_add_file(ResolutionTable& table, ShardedInterner& interner, std::string_view path, uint64_t node);

// Groups the pending entries by name into the candidate array: names in order
// of their first entry, a name's candidates in pending order. Sorts each
// basename list by path text and keeps one entry per path. Run once.
Status<> table_finalize(ResolutionTable& table);

// Merges unfinalised shards (in range order) into one finalised table equal
// to finalising a single shard over all their rows: pending entries joined in
// order, file nodes united (a later shard wins), basename lists concatenated.
Result<ResolutionTable> table_merge(std::vector<ResolutionTable> shards);

// The basename of a path: its last '/'-piece, a single trailing '/' ignored.
std::string_view path_basename(std::string_view path);

}  // namespace tembic
