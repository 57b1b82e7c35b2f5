// What the link prepares from the import references between the table build
// and resolution: include roots learned from the written paths, and the
// `reach.bin` image of the include pairs once resolution is done. (Import
// bindings and include pairs come from the resolve drivers.)
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "resolve/include_reach.h"
#include "resolve/interner.h"
#include "resolve/reference_item.h"
#include "resolve/resolution_table.h"

namespace tembic {

// Empties the table's include roots, then adds one support to the root of
// every written file whose path ends in '/' + an include text (the text has
// a '/' after its first byte); counts saturate at 4294967295.
Status<> learn_include_roots(const ShardedInterner& interner, ResolutionTable& table,
                             std::span<const ReferenceItem> imports);

struct IncludeLinks {
  std::vector<IncludePair> pairs;  // reference order, duplicates kept
  IncludeReach reach;
};

// The three preparations of the link between the table build and resolution,
// in order: include roots into the table, import bindings into the table, the
// include pairs and their reach. `trace` receives the phase messages ("link:
// include-roots learn", "link: import-binding seed", "link: include-reach
// build", "link: include-reach done"); it may be empty.
Result<IncludeLinks> prepare_include_links(const ShardedInterner& interner, ResolutionTable& table,
                                           std::span<const ReferenceItem> imports,
                                           const std::function<void(std::string_view)>& trace = {});

// The `reach.bin` image of the include pairs: the texts of both ends, sorted
// and unique, are the nodes; the pairs, as sorted unique index pairs, the edges.
Result<std::vector<uint8_t>> serialize_include_reach(const ShardedInterner& interner,
                                                     std::span<const IncludePair> pairs);

}  // namespace tembic
