#include "index/incremental/respan/surgery.h"

#include <algorithm>
#include <unordered_map>

#include "base/mapped_file.h"
#include "base/parallel.h"
#include "base/phase_trace.h"
#include "base/safe_fs.h"
#include "base/xxh3.h"
#include "kg/bucket_map.h"
#include "kg/bucketed_family.h"
#include "kg/dataflow_file.h"
#include "kg/edge_store.h"
#include "kg/evidence.h"
#include "kg/generation_carry.h"
#include "kg/graph_file.h"
#include "kg/node_respan.h"
#include "kg/node_store.h"
#include "kg/store_conventions.h"

namespace tembic {

namespace {

constexpr const char* kGraphFiles[] = {"names.idx", "graph.bin", "reach.bin"};

Unexpected<Error> refuse(std::string_view reason) { return fail_msg("respan: " + std::string(reason)); }

// The bucket of a file block: the last bucket whose base is at most its
// first row.
uint32_t bucket_of_row(std::span<const uint64_t> bases, uint64_t row) {
  auto it = std::upper_bound(bases.begin(), bases.end() - 1, row);
  return static_cast<uint32_t>(std::max<std::ptrdiff_t>(it - bases.begin() - 1, 0));
}

// The plan of the file that holds a row, for rows that mostly come in
// ascending order; an error for a row in no file block.
class PlanOfRow {
 public:
  PlanOfRow(const BucketMap& map, const std::unordered_map<uint64_t, const RespanFilePlan*>& by_key)
      : files_(map.files()), by_key_(by_key) {}
  // Null for a row of an unplanned file.
  Result<const RespanFilePlan*> find(uint64_t row, std::string_view outside) {
    const FileTableEntry* owner = files_.find(row);
    if (!owner) return refuse(outside);
    if (owner != last_) {
      last_ = owner;
      auto planned = by_key_.find(owner->key);
      plan_ = planned == by_key_.end() ? nullptr : planned->second;
    }
    return plan_;
  }

 private:
  FileOfRowCursor files_;
  const std::unordered_map<uint64_t, const RespanFilePlan*>& by_key_;
  const FileTableEntry* last_ = nullptr;
  const RespanFilePlan* plan_ = nullptr;
};

// One rewritten slab as its table-of-contents entry records it.
struct SlabWritten {
  uint64_t rows = 0, length = 0, digest = 0;
};

// The rows of planned files take their new spans. The prior slab is checked
// and read in place; when the new spans keep every row where the encoder
// puts it, the new slab is the prior one with those fields replaced (written
// and hashed piece by piece), else it is decoded, patched and encoded anew.
Result<SlabWritten> rewrite_evidence_slab(const FamilyTocPatch<EvidenceTocRecord>& toc, const std::string& staging_dir,
                                          const EvidenceBacking& prior, uint32_t b, const BucketMap& map,
                                          const std::unordered_map<uint64_t, const RespanFilePlan*>& by_key) {
  constexpr std::string_view kOutside = "evidence row outside the universe";
  constexpr std::string_view kUnmapped = "evidence row has no span mapping — not a respan edit";
  if (std::optional<EvidenceSlabImage> image = EvidenceSlabImage::of(prior, b)) {
    std::vector<EvidenceSpanPatch> patches;
    PlanOfRow plans(map, by_key);
    for (uint64_t i = 0; i < image->rows(); ++i) {
      Result<const RespanFilePlan*> plan = plans.find(image->from(i), kOutside);
      if (!plan) return fail(std::move(plan).error());
      if (!*plan) continue;
      auto to = (*plan)->reference_spans.find({image->name_hash(i), image->span_start(i), image->span_end(i)});
      if (to == (*plan)->reference_spans.end()) return refuse(kUnmapped);
      patches.push_back({i, to->second.first, to->second.second});
    }
    if (std::optional<PatchedBytes> patched = patch_evidence_spans(*image, patches)) {
      if (auto st = toc.write_slab(staging_dir, b, 0, *patched); !st) return fail(std::move(st).error());
      Xxh3Stream digest;
      patched->for_each_piece([&](std::span<const uint8_t> piece) { digest.bytes(piece.data(), piece.size()); });
      return SlabWritten{image->rows(), patched->size(), digest.digest()};
    }
  }
  std::vector<EvidenceRecord> rows = decode_evidence_slab(prior, b);
  PlanOfRow plans(map, by_key);
  for (EvidenceRecord& r : rows) {
    Result<const RespanFilePlan*> plan = plans.find(r.from, kOutside);
    if (!plan) return fail(std::move(plan).error());
    if (!*plan) continue;
    auto to = (*plan)->reference_spans.find({r.name_hash, r.span_start, r.span_end});
    if (to == (*plan)->reference_spans.end()) return refuse(kUnmapped);
    r.span_start = to->second.first;
    r.span_end = to->second.second;
  }
  auto slab = encode_evidence_slab(b, map.bases()[b], rows, map);
  if (!slab) return fail(std::move(slab).error());
  if (auto st = toc.write_slab(staging_dir, b, 0, slab->bytes); !st) return fail(std::move(st).error());
  return SlabWritten{slab->rows, slab->bytes.size(), slab->digest};
}

Status<> rewrite_evidence(const std::string& staging_dir, const std::string& prior_dir, const BucketMap& map,
                          const std::vector<bool>& edited_bucket,
                          const std::unordered_map<uint64_t, const RespanFilePlan*>& by_key) {
  const EvidenceBacking prior = open_evidence(prior_dir);
  if (prior.kind != EvidenceBacking::Kind::Bucketed) return refuse("prior evidence unreadable");
  auto toc_bytes = read_family_toc(prior_dir, evidence_toc_format());
  if (!toc_bytes) return refuse("prior evidence TOC unreadable");
  auto toc = FamilyTocPatch<EvidenceTocRecord>::of_bytes(evidence_toc_format(), std::move(*toc_bytes), FileFlush::ByCommit);
  if (!toc) return refuse("evidence TOC too short");
  for (uint32_t b = 0; b < map.bucket_count(); ++b) {
    if (!edited_bucket[b]) continue;
    Result<SlabWritten> slab = rewrite_evidence_slab(*toc, staging_dir, prior, b, map, by_key);
    if (!slab) return fail(std::move(slab).error());
    if (b >= toc->bucket_count()) return refuse("evidence TOC too short");
    EvidenceTocEntry record = toc->record(b);
    if (record.rows != slab->rows) return refuse("evidence row count moved — not a respan edit");
    record.length = slab->length;
    record.digest = slab->digest;
    toc->set_record(b, record);
  }
  return toc->finish(staging_dir);
}

// The rows of planned files take their new call sites. The prior file is
// checked and read in place; when the new sites keep it in row order, the
// new file is the prior one with those fields replaced, else it is decoded,
// patched and saved (sorted and encoded anew).
Status<> rewrite_dataflow(const std::string& staging_dir, const std::string& prior_dir, const BucketMap& map,
                          const std::unordered_map<uint64_t, const RespanFilePlan*>& by_key) {
  auto mapped = MappedFile::open(path_join(prior_dir, "dataflow.bin"));
  std::optional<DataflowImage> image;
  if (mapped) image = DataflowImage::check(mapped->bytes());
  if (!image) return refuse("prior dataflow unreadable");
  std::vector<DataflowSitePatch> patches;
  PlanOfRow plans(map, by_key);  // rows mostly come file by file
  for (uint32_t i = 0; i < image->rows(); ++i) {
    Result<const RespanFilePlan*> plan = plans.find(image->caller(i), "dataflow row outside the universe");
    if (!plan) return fail(std::move(plan).error());
    if (!*plan) continue;
    auto to = (*plan)->position_spans.find({image->site_start(i), image->site_end(i)});
    if (to == (*plan)->position_spans.end()) return refuse("dataflow row has no span mapping — not a respan edit");
    patches.push_back({i, to->second.first, to->second.second});
  }
  if (std::optional<PatchedBytes> patched = patch_dataflow_sites(*image, patches))
    return write_dataflow_image(staging_dir, *patched);
  std::optional<std::vector<DataflowRow>> rows = decode_dataflow(image->bytes());
  if (!rows) return refuse("prior dataflow unreadable");
  for (const DataflowSitePatch& p : patches) {
    (*rows)[p.row].site_start = p.site_start;
    (*rows)[p.row].site_end = p.site_end;
  }
  return save_dataflow(staging_dir, std::move(*rows));
}

}  // namespace

Status<> respan_surgery(const std::string& staging_dir, const std::string& prior_dir,
                        std::span<const RespanFilePlan> plans, std::span<const Segment> prior_slabs) {
  // 1-3. The prior node store, the plans by key, the buckets they touch.
  std::shared_ptr<const BucketMap> map = read_bucket_map(prior_dir);
  if (!map) return refuse("prior generation has no bucketed node store");
  std::unordered_map<uint64_t, const RespanFilePlan*> by_key;
  for (const RespanFilePlan& p : plans) by_key.emplace(p.file_key, &p);
  if (by_key.size() < plans.size()) return refuse("duplicate file in plan");
  std::vector<bool> edited_bucket(map->bucket_count(), false);
  size_t placed = 0;
  for (const FileTableEntry& f : map->files()) {
    if (!by_key.contains(f.key)) continue;
    edited_bucket[bucket_of_row(map->bases(), f.first_row)] = true;
    ++placed;
  }
  if (placed < plans.size()) return refuse("a planned file is not in the prior generation");

  // 4. The five store families, every entry a regular file.
  if (auto st = carry_generation_families(prior_dir, staging_dir, {.stores = true}, CarryEntries::Refuse); !st)
    return st;
  phase_trace("respan surgery: carry done");

  // 5-9. The nodes, the evidence of the edited buckets with its table of
  // contents, and the data flow: each reads the prior generation and writes
  // its own files, so the three run side by side. The refusal reported is
  // the first in step order.
  std::vector<RespanPlanFile> node_plan;
  node_plan.reserve(plans.size());
  for (const RespanFilePlan& p : plans) node_plan.push_back({p.file_key, p.rows});
  Result<uint64_t> node_digest = fail_msg("");
  Status<> evidence = Unit{}, dataflow = Unit{};
  par::parallel_invoke(
      [&] {
        node_digest = respan_node_slabs(staging_dir, prior_dir, map->files(), map->bases(), node_plan, std::nullopt,
                                        map->total_rows(), prior_slabs);
        if (node_digest) phase_trace("respan surgery: nodes done");
      },
      [&] {
        evidence = rewrite_evidence(staging_dir, prior_dir, *map, edited_bucket, by_key);
        if (evidence) phase_trace("respan surgery: evidence done");
      },
      [&] {
        dataflow = rewrite_dataflow(staging_dir, prior_dir, *map, by_key);
        if (dataflow) phase_trace("respan surgery: dataflow done");
      });
  if (!node_digest) return fail(std::move(node_digest).error());
  if (!evidence) return evidence;
  // The families carried whole keep their tables.
  for (const char* toc : {"edges/toc.bin", "usage/toc.bin", "sigs/toc.bin"})
    if (entry_type(path_join(staging_dir, toc)) != EntryType::Regular) return refuse("family TOC missing after carry");
  if (!dataflow) return dataflow;

  // 10-11. The graph files, then the stamp over the new node store.
  for (const char* name : kGraphFiles)
    if (auto carried = carry_graph_file(prior_dir, staging_dir, name); !carried) return fail(std::move(carried).error());
  if (entry_type(path_join(staging_dir, "graph.bin")) == EntryType::Regular)
    if (std::optional<GraphStamp> stamp = compute_graph_stamp(staging_dir, *node_digest))
      if (auto st = write_graph_stamp(staging_dir, *stamp); !st) return st;
  phase_trace("respan surgery: graph files done");
  return Unit{};
}

}  // namespace tembic
