/*
 * Builds a generation in the staging directory from the prior one and a defs-stable session. The
 * session's blocks are located first, and the store families are carried over before any slab is
 * rewritten. Four chains then replace what the edit touched, finding the affected rows through the
 * shared block index, and each step leaves its status in its own slot. Once the chains have
 * joined, the first failure in step order is returned, or the last unchanged files are carried.
 */
#include "index/incremental/defs_stable/surgery.h"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/mapped_file.h"
#include "base/parallel.h"
#include "base/phase_trace.h"
#include "base/safe_fs.h"
#include "index/build_common/stages/dataflow_rows.h"
#include "index/incremental/defs_stable/edges.h"
#include "kg/bucket_map.h"
#include "kg/bucketed_family.h"
#include "kg/dataflow_file.h"
#include "kg/evidence.h"
#include "kg/generation_carry.h"
#include "kg/node_respan.h"
#include "kg/node_store.h"
#include "kg/sig_store.h"
#include "kg/store_conventions.h"
#include "kg/usage_family.h"

namespace tembic {

namespace {

constexpr const char* kCarriedFiles[] = {"names.idx", "reach.bin"};

// An evidence record taken out of an edited block, with its session file.
struct RemovedEvidence {
  EvidenceRecord record;
  // Index into `session.files`, from which `update_usage` takes the file key of the usage row to
  // drop.
  uint64_t ordinal = 0;
};

// Rebuilds the evidence slab of each bucket that holds an edited block's first row. Records whose
// source row lies in an edited block go to `removed`, the others are kept, and the session's new
// records join them. The caller must pass `removed` on to `update_usage`, which learns from it the
// names each file used before.
Status<> rewrite_evidence(const std::string& staging_dir, const std::string& prior_dir, const BucketMap& map,
                          const DefsStableSession& session, const StableBlocks& blocks,
                          std::vector<RemovedEvidence>& removed) {
  std::set<uint64_t> rewrite;
  // A set, so two edited files in one bucket lead to a single rewrite of its slab; a second pass
  // would decode the prior slab again and lose nothing but repeat `removed`.
  for (const StableBlock& b : blocks.blocks) rewrite.insert(b.bucket);
  const EvidenceBacking prior = open_evidence(prior_dir);
  if (prior.kind != EvidenceBacking::Kind::Bucketed) return fail_msg("defs-stable: prior evidence unreadable");
  auto toc_bytes = read_family_toc(prior_dir, evidence_toc_format());
  if (!toc_bytes) return fail_msg("defs-stable: prior evidence TOC unreadable");
  // The patch starts from the prior table's bytes and only the records of rewritten buckets are
  // replaced below, so the other buckets keep their entries.
  auto toc = FamilyTocPatch<EvidenceTocRecord>::of_bytes(evidence_toc_format(), std::move(*toc_bytes));
  if (!toc) return fail_msg("defs-stable: evidence TOC too short");
  for (const uint64_t bucket : rewrite) {
    const auto b = static_cast<uint32_t>(bucket);
    // The slab is encoded as a whole, so records of unedited files sharing the bucket must be
    // decoded and written back too.
    std::vector<EvidenceRecord> rows = decode_evidence_slab(prior, b);
    std::vector<EvidenceRecord> kept;
    kept.reserve(rows.size());
    for (EvidenceRecord& r : rows) {
      if (std::optional<uint64_t> k = edited_block_of(blocks.index, r.from))
        removed.push_back({r, *k});
      else
        kept.push_back(std::move(r));
    }
    // Each file's new records go only to the bucket of its own block, since this loop runs once
    // for every rewritten bucket.
    for (size_t k = 0; k < session.files.size(); ++k)
      if (blocks.blocks[k].bucket == bucket)
        kept.insert(kept.end(), session.files[k].evidence.begin(), session.files[k].evidence.end());
    auto slab = encode_evidence_slab(b, map.bases()[b], kept, map);
    if (!slab) return fail(std::move(slab).error());
    if (auto st = toc->write_slab(staging_dir, b, 0, slab->bytes); !st) return st;
    if (!toc->set_record(b, slab->entry())) return fail_msg("defs-stable: evidence TOC too short");
  }
  return toc->finish(staging_dir);
}

// Turns evidence changes into usage rows of name hash and file key. A file that used names a and b
// and now uses b and c gives gone {a, b} and added {b, c}: a name still in use stands on both
// sides, so `gone` alone does not tell which names disappeared.
Status<> update_usage(const std::string& staging_dir, const std::string& prior_dir, const BucketMap& map,
                      const DefsStableSession& session, std::span<const RemovedEvidence> removed) {
  std::unordered_set<UsageRow, UsageRowHash> gone;
  for (const RemovedEvidence& r : removed) gone.insert({r.record.name_hash, session.files[r.ordinal].file_key});
  std::vector<UsageRow> added;
  for (const StableSessionFile& f : session.files)
    for (const EvidenceRecord& r : f.evidence) added.push_back({r.name_hash, f.file_key});
  // A file may hold several evidence records for one name but needs one usage row for it; `unique`
  // drops only neighbours, hence the sort first.
  std::sort(added.begin(), added.end());
  added.erase(std::unique(added.begin(), added.end()), added.end());
  return usage_delta(staging_dir, prior_dir, map.bucket_count(), gone, added);
}

// Replaces the data flow rows whose caller lies in an edited block with the session's rows, by
// splicing into the prior image where that works and by a full decode and save otherwise.
Status<> rewrite_dataflow(const std::string& staging_dir, const std::string& prior_dir,
                          const DefsStableSession& session, const StableBlocks& blocks) {
  auto mapped = MappedFile::open(path_join(prior_dir, "dataflow.bin"));
  std::optional<DataflowImage> image;
  if (mapped) image = DataflowImage::check(mapped->bytes());
  // Reached both when the file does not open and when its bytes fail the check, as `image` stays
  // empty in either case.
  if (!image) return fail_msg("defs-stable: prior dataflow unreadable");
  std::vector<DataflowRow> fresh;
  for (const StableSessionFile& f : session.files) {
    std::vector<DataflowRow> rows = dataflow_rows_of(f.dataflow_rows);
    std::move(rows.begin(), rows.end(), std::back_inserter(fresh));
  }
  // The prior file is in row order, so the session's rows merge in among
  // the kept ones; a file in another order is decoded and saved anew.
  const auto edited = [&](uint32_t caller) { return edited_block_of(blocks.index, caller).has_value(); };
  // No result here is not an error but the signal to take the slower way below. `fresh` must still
  // be whole at that point, so it is moved from only after this attempt.
  if (std::optional<std::vector<uint8_t>> spliced = splice_dataflow_rows(*image, edited, fresh))
    return write_dataflow_image(staging_dir, *spliced);
  std::optional<std::vector<DataflowRow>> prior = decode_dataflow(mapped->bytes());
  if (!prior) return fail_msg("defs-stable: prior dataflow unreadable");
  std::vector<DataflowRow> rows;
  rows.reserve(prior->size() + fresh.size());
  // An edited caller's prior rows are dropped even when the session has no new rows for it, so a
  // file that lost its data flow keeps none.
  for (DataflowRow& r : *prior)
    if (!edited(r.caller)) rows.push_back(std::move(r));
  std::move(fresh.begin(), fresh.end(), std::back_inserter(rows));
  return save_dataflow(staging_dir, std::move(rows));
}

}  // namespace

Status<> defs_stable_surgery(const std::string& staging_dir, const std::string& prior_dir,
                             const KnowledgeGraph& prior, const DefsStableSession& session) {
  // 1-3. The prior node store, the session and its blocks.
  std::shared_ptr<const BucketMap> map = read_bucket_map(prior_dir);
  if (!map) return fail_msg("defs-stable: prior has no bucketed node store");
  if (session.files.empty()) return fail_msg("defs-stable: empty session");
  // The last check before anything is staged: a refusal up to here leaves the staging directory
  // untouched. The chains share the blocks read-only.
  auto blocks = stable_blocks(*map, session);
  if (!blocks) return fail(std::move(blocks).error());
  phase_trace("defs-stable surgery: blocks ready");

  // 4. The five store families, every entry a regular file.
  if (auto st = carry_generation_families(prior_dir, staging_dir, {.stores = true}, CarryEntries::Refuse); !st)
    return st;
  phase_trace("defs-stable surgery: carry done");

  // Four chains that share no file run side by side: the edge store (its
  // consultation, then the node slabs beside the edge slabs, then the graph
  // files); the evidence and then usage; sigs; data flow.
  // The failure reported is the first in step order, as if run one by one.
  std::optional<Status<>> step[13];
  auto run = [&](int n, auto&& body) {
    step[n] = body();
    return static_cast<bool>(*step[n]);
  };
  // Results handed between steps, declared out here so that they outlive the chains. Step 5 fills
  // `consulted` before steps 6 and 8 start; step 6 sets `node_digest`, step 8 sets `rewritten` and
  // then `carry`, and step 9 reads them after both have joined. `removed` belongs to the evidence
  // chain alone.
  std::optional<EdgeConsultation> consulted;
  uint64_t node_digest = 0;
  std::optional<RewrittenSlabs> rewritten;
  GraphCarry carry;
  std::vector<RemovedEvidence> removed;
  par::parallel_invoke(
      [&] {
        // 5. The consulted edge slabs and, when calls moved, every scc_size.
        if (!run(5, [&]() -> Status<> {
              auto c = consult_edge_store(session, *map, *blocks, prior_dir, prior);
              if (!c) return fail(std::move(c).error());
              consulted = std::move(*c);
              return Unit{};
            }))
          return;
        // 6 and 8 side by side, as they share no file: the node slabs, and
        // the edge slabs the consultation read with what the graph files can
        // carry of the prior.
        const auto nodes = [&] {
          if (run(6, [&]() -> Status<> {
                std::vector<RespanPlanFile> plan;
                plan.reserve(session.files.size());
                for (const StableSessionFile& f : session.files) plan.push_back({f.file_key, f.rows});
                // Stays empty when the consultation produced no sizes, which is different from an
                // empty list. The span views `consulted`, which must not change while step 6 runs.
                std::optional<std::span<const uint32_t>> scc;
                if (consulted->scc_size) scc = std::span<const uint32_t>(*consulted->scc_size);
                auto digest =
                    respan_node_slabs(staging_dir, prior_dir, map->files(), map->bases(), plan, scc, map->total_rows(),
                                      loaded_slabs_of(prior, prior_dir));
                if (!digest) return fail(std::move(digest).error());
                node_digest = *digest;
                return Unit{};
              }))
            phase_trace("defs-stable surgery: nodes done");
        };
        const auto edges = [&] {
          if (run(8, [&]() -> Status<> {
                auto r = rewrite_edge_slabs(session, *map, *blocks, *consulted, prior_dir, staging_dir);
                if (!r) return fail(std::move(r).error());
                rewritten = std::move(*r);
                return Unit{};
              }))
            carry = defs_stable_graph_carry(session, *map, *blocks, *consulted, *rewritten, prior, prior_dir);
        };
        par::parallel_invoke(nodes, edges);
        // Both slots are filled by now, because each of the two lambdas runs its step
        // unconditionally. Step 9 dereferences `rewritten`, which is set only if step 8 succeeded.
        if (!*step[6] || !*step[8]) return;
        // 9. The graph files.
        run(9, [&] {
          return write_defs_stable_graph(session, *map, *blocks, *consulted, *rewritten, prior, prior_dir,
                                         staging_dir, node_digest, carry);
        });
        phase_trace("defs-stable surgery: graph files done");
      },
      [&] {
        // 7. Evidence of the edited buckets; 10. usage.
        if (!run(7, [&] { return rewrite_evidence(staging_dir, prior_dir, *map, session, *blocks, removed); }))
          return;
        // Must follow step 7, which fills `removed`; after a failure there the list may be
        // partial, so usage is not updated from it.
        run(10, [&] { return update_usage(staging_dir, prior_dir, *map, session, removed); });
        phase_trace("defs-stable surgery: evidence and usage done");
      },
      [&] {
        // 11. Sigs.
        run(11, [&] { return save_sigs(staging_dir, session.sig_rows, *map, prior_dir); });
        phase_trace("defs-stable surgery: sigs done");
      },
      [&] {
        // 12. Data flow.
        run(12, [&] { return rewrite_dataflow(staging_dir, prior_dir, session, *blocks); });
        phase_trace("defs-stable surgery: dataflow done");
      });
  // Goes by step number, not by time: if steps 7 and 8 both fail, the error of step 7 is returned
  // even when step 8 failed earlier. Empty slots are passed over, since a skipped step follows a
  // failed one with a lower number.
  for (std::optional<Status<>>& st : step)
    if (st && !*st) return std::move(*st);

  // 13. The files carried unchanged.
  for (const char* name : kCarriedFiles)
    if (auto carried = carry_graph_file(prior_dir, staging_dir, name); !carried)
      return fail(std::move(carried).error());
  return Unit{};
}

}  // namespace tembic
