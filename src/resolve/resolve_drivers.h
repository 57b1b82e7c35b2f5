// Resolve drivers: the resolver applied to many references. A sequential
// batch driver producing rows and tallies, and two data-parallel drivers over
// the import references (include pairs, import bindings). Output order is the
// reference order whatever the scheduling.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <span>
#include <vector>

#include "base/result.h"
#include "resolve/include_reach.h"
#include "resolve/interner.h"
#include "resolve/reference_item.h"
#include "resolve/resolution_table.h"
#include "resolve/resolver.h"

namespace tembic {

struct ResolvedRow {
  uint64_t source = 0;
  uint64_t target = 0;
  uint32_t span_start = 0;
  uint32_t span_end = 0;
  uint32_t candidates = 0;  // the outcome's total, 0xFFFFFFFF when it does not fit
  uint32_t name_hash = 0;  // low 32 bits of XXH3-64 of the name text
  std::array<uint32_t, kMaxAlternates> alternates{};
  uint32_t alternate_count = 0;
  InternId path = 0;
  InternId name = 0;
  uint16_t relation = 0;
  uint8_t grade = 0;
  uint8_t reason = 0;
};

struct UnresolvedRow {
  uint64_t source = 0;
  uint32_t span_start = 0;
  uint32_t span_end = 0;
  uint32_t name_hash = 0;
  uint32_t candidates = 0;
  InternId path = 0;
  InternId name = 0;
  uint16_t relation = 0;
  bool external = false;  // no definition of the name anywhere
};

struct ResolveTallies {
  uint64_t resolved_confident = 0;  // grade above 40
  uint64_t resolved_tie = 0;  // grade 40 or below
  uint64_t external = 0;  // unresolved, total 0
  uint64_t masked = 0;  // unresolved, total above 0
};

struct SequentialResolution {
  std::vector<ResolvedRow> resolved;
  std::vector<UnresolvedRow> unresolved;
  ResolveTallies tallies;
};

struct ImportBinding {
  InternId file = 0;
  InternId name = 0;
  uint64_t node = 0;
};

// Resolves a batch on the calling thread with one scratch.
Result<SequentialResolution> resolve_sequential(const ShardedInterner& interner, const ResolutionTable& table,
                                                std::span<const ReferenceItem> items, const ReturnTypeMap* returns,
                                                const IncludeReach* reach);

// Path keys of the import references (kind 2; others skipped), on the pool:
// (path_id, target path) for each that names a file from a non-zero path_id.
// Duplicates kept, reference order.
Result<std::vector<IncludePair>> resolve_include_edges(const ShardedInterner& interner, const ResolutionTable& table,
                                                       std::span<const ReferenceItem> imports);

// Bindings of one run of import references: confident (grade >= 90) name
// resolutions by qualifier-match, same-file or visible-export, under the alias
// when there is one.
Result<std::vector<ImportBinding>> collect_import_bindings(const ShardedInterner& interner,
                                                           const ResolutionTable& table,
                                                           std::span<const ReferenceItem> imports);

// Collects the bindings of all import references on the pool and replaces the
// table's binding map with them (a later binding of a key wins); replaces the
// table's imported names with every (file, local name) and (file, qualifier)
// the references give, bound or not, and its import aliases with the name
// each alias stands for (a later import of an alias wins).
Status<> seed_import_bindings(const ShardedInterner& interner, ResolutionTable& table,
                              std::span<const ReferenceItem> imports);

// The name of the node that holds a reference, or none when it is unknown.
using SourceName = std::function<std::optional<std::string_view>(uint64_t source)>;

// Replaces the table's type bases with those the implementation references
// (kind 3; others skipped) give: the holding type's name (when some reference
// uses it) in the referencing file maps to each named base once, in
// reference order.
void seed_type_bases(const ShardedInterner& interner, ResolutionTable& table,
                     std::span<const ReferenceItem> implementations, const SourceName& name_of);

// Chunk length of the parallel drivers: max(1, ceil(n / (2 x threads))).
size_t resolve_chunk_length(size_t n, size_t threads);

}  // namespace tembic
