/*
 * Digests a graph's node slabs, or reuses the digest it already holds.
 */
#include "ann/generation_stamp.h"

#include "base/xxh3.h"

namespace tembic {

// A held digest must equal the streamed one, or equal graphs would get different stamps.
uint64_t generation_stamp(const KnowledgeGraph& g) {
  if (g.node_digest) return *g.node_digest;
  Xxh3Stream stream;
  for (const Segment& slab : g.slabs) stream.bytes(slab.backing.data(), slab.backing.size());
  return stream.digest();
}

}  // namespace tembic
