// The node slab span rewrite: a staging generation's node store written from
// the prior generation's, with new spans and content hashes in the rows of
// the planned files and, optionally, a new `scc_size` column. Only the
// buckets that hold a planned file or whose `scc_size` values changed get a
// new slab; every other slab, and every heap run, is the prior file (hard
// linked, or copied where linking fails, when the staging "nodes" directory
// is new; left as the caller carried it otherwise). The prior "toc.bin" is
// patched in the lengths and digests of the rewritten slabs only. A new slab
// is the one rebuilt from the prior slab's 14 columns; when the prior slab
// is laid out as that rebuild lays it out, it is made by replacing the
// values in place (and hashed and written piece by piece). The files
// written are flushed by the commit of the staging generation
// (FileFlush::ByCommit).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "kg/bucket_map.h"
#include "kg/respan_row.h"
#include "segment/segment.h"

namespace tembic {

// One planned file: its key and one RespanRow per row of its block, in row
// order (borrowed).
struct RespanPlanFile {
  uint64_t file_key = 0;
  std::span<const RespanRow> rows;
};

// Rewrites the node store of `staging_dir` from that of `prior_dir`.
// `files` is the prior file table in row order, `bucket_bases` the first row
// of every bucket followed by the total row count, `scc_size` (when given)
// one value per row of the whole store and `universe_size` the total row
// count. Returns the node store digest: the XXH3-64 of every slab file of the
// new store, in bucket order, as stored.
//
// Refusals (a failure may leave the staging directory partly written):
// "respan: duplicate file in plan", "respan: planned file crosses its
// bucket", "respan: a planned file is not in the prior generation",
// "respan: scc_size slice disagrees with the bucket", "respan: prior node TOC
// unreadable", "respan: prior node slab: {}", "respan: prior slab row count
// disagrees with its bucket", "respan: prior slab missing column {}",
// "respan: column not sliceable" (misaligned, of another width, or shorter
// than the slab's rows), "respan: fresh row count differs from prior — not a
// respan edit", "respan: node slab rebuild failed", "respan: node TOC too
// short"; and the errors of reading, writing, renaming, linking or copying a
// file. Prior files are never followed through a link and never written.
//
// `prior_slabs`, when given, are the prior store's slabs as a graph loaded
// from `prior_dir` holds them mapped, one per bucket in bucket order: each
// slab file is still opened (and refused as above), but its bytes are read
// from the loaded slab when that has the file's length, so the digest pass
// reads pages already mapped instead of mapping the whole store afresh.
Result<uint64_t> respan_node_slabs(const std::string& staging_dir, const std::string& prior_dir,
                                   std::span<const FileTableEntry> files, std::span<const uint64_t> bucket_bases,
                                   std::span<const RespanPlanFile> plan,
                                   std::optional<std::span<const uint32_t>> scc_size, uint64_t universe_size,
                                   std::span<const Segment> prior_slabs = {});

}  // namespace tembic
