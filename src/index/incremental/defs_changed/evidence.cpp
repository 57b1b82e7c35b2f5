/*
 * Splits the evidence of each affected bucket into records of session files, which are returned to
 * the caller, and all others, which are renumbered and written back together with the session's
 * new evidence. The returned records keep their prior ids, while everything written to the slab is
 * in successor ids, so the two must not be mixed. The TOC is patched from the prior one and
 * finished after the last slab.
 */
#include "index/incremental/defs_changed/evidence.h"

#include <string>
#include <utility>

#include "base/byte_io.h"
#include "base/mapped_file.h"
#include "base/phase_trace.h"
#include "base/safe_fs.h"
#include "index/incremental/defs_stable/session.h"
#include "kg/bucketed_family.h"
#include "kg/evidence.h"
#include "kg/store_conventions.h"

namespace tembic {

namespace {

// A carried record in successor ids: its node, its other node when present
// and every chain node.
Status<> translate_record(const DefsChangedIdentity& identity, EvidenceRecord& r) {
  // Replaces the id in place and leaves it alone on failure. An error midway leaves the record
  // partly translated, so the caller must drop it.
  auto one = [&](uint32_t& id) -> Status<> {
    auto t = translate_row_or_fail(identity, id);
    if (!t) return fail(std::move(t).error());
    id = *t;
    return Unit{};
  };
  if (auto st = one(r.from); !st) return st;
  // kNoNode marks an absent other node and is not a row, so it must not go through the
  // translation.
  if (r.to != kNoNode)
    if (auto st = one(r.to); !st) return st;
  // The length is read from the record, so the array's own size bounds the loop as well.
  for (uint8_t i = 0; i < r.candidate_len && i < r.candidates.size(); ++i)
    if (auto st = one(r.candidates[i]); !st) return st;
  return Unit{};
}

}  // namespace

std::set<uint32_t> evidence_rewrite_buckets(std::span<const SessionFileEntry> session_files,
                                            std::span<const FileTableEntry> successor_files,
                                            std::span<const uint64_t> successor_bases) {
  std::set<uint32_t> out;
  // With bases {0, 100, 250}, a file whose first row is 120 adds bucket 1. Two session files in
  // one bucket add it once.
  for (const SessionFileEntry& f : session_files)
    for (const FileTableEntry& e : successor_files)
      if (e.key == f.file_key) {
        out.insert(static_cast<uint32_t>(bucket_of_row(successor_bases, e.first_row)));
        break;
      }
  return out;
}

Result<PriorSessionEvidence> defs_changed_evidence_phase(const DefsChangedContext& ctx) {
  const EvidenceBacking prior = open_evidence(ctx.prior_dir);
  if (prior.kind != EvidenceBacking::Kind::Bucketed) return fail_msg("defs-changed: prior evidence unreadable");
  const BucketMap& successor = *ctx.identity.successor;
  const std::set<uint32_t> rewrite =
      evidence_rewrite_buckets(ctx.plan.session_files, successor.files(), successor.bases());
  auto toc_bytes = read_family_toc(ctx.prior_dir, evidence_toc_format());
  if (!toc_bytes) return fail_msg("defs-changed: prior evidence TOC unreadable");
  auto toc = FamilyTocPatch<EvidenceTocRecord>::of_bytes(evidence_toc_format(), std::move(*toc_bytes));
  if (!toc) return fail_msg("defs-changed: evidence TOC too short");

  // The bucket of each session file in the successor store, for the append.
  std::vector<std::optional<uint32_t>> session_bucket;
  // Asking for one file at a time keeps this list parallel to the plan's session files; a file
  // absent from the successor gets an empty entry.
  for (const SessionFileEntry& f : ctx.plan.session_files) {
    const std::set<uint32_t> one =
        evidence_rewrite_buckets(std::span(&f, 1), successor.files(), successor.bases());
    session_bucket.push_back(one.empty() ? std::nullopt : std::optional<uint32_t>(*one.begin()));
  }

  PriorSessionEvidence set_aside;
  const std::vector<FileTableEntry>& prior_files = ctx.prior_map->files();
  for (const uint32_t b : rewrite) {
    std::vector<EvidenceRecord> kept;
    for (EvidenceRecord& r : decode_evidence_slab(prior, b)) {
      // The record still holds prior ids here, so its file is looked up in the prior table.
      const auto file = file_of_row(prior_files, r.from);
      if (!file) return fail_msg("defs-changed: evidence row outside the universe");
      // Session records are taken out before translation, because a row of an edited file may have
      // no successor and would fail the whole phase.
      if (is_session_key(ctx.identity, file->first)) {
        set_aside[file->first].push_back(r);
        continue;
      }
      if (auto st = translate_record(ctx.identity, r); !st) return fail(std::move(st).error());
      kept.push_back(r);
    }
    // New evidence follows the carried records, in plan order. An empty bucket entry never equals
    // `b`, so such a file's evidence is not appended.
    for (size_t m = 0; m < ctx.plan.session_files.size(); ++m)
      if (session_bucket[m] == b)
        kept.insert(kept.end(), ctx.plan.session_files[m].evidence.begin(), ctx.plan.session_files[m].evidence.end());

    // The records are encoded against the successor's base and file table, which is why the kept
    // ones had to be translated first.
    auto slab = encode_evidence_slab(b, successor.bases()[b], kept, successor);
    if (!slab) return fail(std::move(slab).error());
    // The rename replaces the carried link; the prior file is never written.
    if (auto st = toc->write_slab(ctx.staging_dir, b, 0, slab->bytes); !st) return fail(std::move(st).error());
    if (!toc->set_record(b, slab->entry())) return fail_msg("defs-changed: evidence TOC too short");
  }
  if (auto st = toc->finish(ctx.staging_dir); !st) return fail(std::move(st).error());
  phase_trace("defs-changed surgery: evidence done");
  return set_aside;
}

}  // namespace tembic
