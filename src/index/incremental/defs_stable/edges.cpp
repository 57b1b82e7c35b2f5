#include "index/incremental/defs_stable/edges.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <span>
#include <tuple>

#include "base/byte_io.h"
#include "base/mapped_file.h"
#include "base/parallel.h"
#include "base/phase_trace.h"
#include "base/safe_fs.h"
#include "graph/adjacency.h"
#include "graph/components.h"
#include "graph/edge_kind.h"
#include "kg/edge_store.h"
#include "kg/generation_carry.h"
#include "kg/graph_file.h"
#include "kg/store_conventions.h"

namespace tembic {
namespace {

constexpr uint8_t kCalls = static_cast<uint8_t>(EdgeRelation::Calls);

uint8_t relation_of(uint16_t kind) { return edge_relation_code(kind); }

using FileStarts = std::unordered_map<uint64_t, std::pair<uint64_t, uint32_t>>;

// The row a slab row points at. A target offset at or past its file's rows
// would name a row of the next file, so it counts as outside the universe.
Result<uint64_t> target_row(const FileStarts& starts, const EdgeSlabRow& r) {
  auto f = starts.find(r.target_key);
  if (f == starts.end() || r.target_offset >= f->second.second)
    return fail_msg("defs-stable: edge destination outside the universe");
  return f->second.first + r.target_offset;
}

// Whether the file's prior and session call pairs differ: (source ordinal,
// target row) from the slab rows of the block, and from the session's edges.
Result<bool> calls_differ(const StableSessionFile& file, const StableBlock& block, uint64_t bucket_first_row,
                          const std::vector<EdgeSlabRow>& slab, const FileStarts& starts) {
  PairSet prior, fresh;
  for (const EdgeSlabRow& r : slab) {
    const uint64_t source = bucket_first_row + r.source_offset;
    if (source < block.first_row || source >= block.first_row + block.rows || relation_of(r.kind) != kCalls) continue;
    auto target = target_row(starts, r);
    if (!target) return fail(std::move(target).error());
    prior.emplace(static_cast<uint32_t>(source - block.first_row), static_cast<uint32_t>(*target));
  }
  for (const ScopedEdge& e : file.resolved_edges)
    if (relation_of(e.kind) == kCalls) fresh.emplace(static_cast<uint32_t>(e.source - block.first_row), e.target);
  return !pair_set_eq(prior, fresh);
}

// The scc_size of every node over the prior calls outside the edited blocks
// and the session's calls.
Result<std::vector<uint32_t>> recompute_scc(const DefsStableSession& session, const BucketMap& map,
                                            const StableBlocks& blocks, const KnowledgeGraph& prior) {
  const uint64_t n = map.total_rows();
  if (n > UINT32_MAX) return fail_msg(node_limit_message(n));
  std::vector<uint32_t> sources, targets;
  std::vector<uint16_t> kinds;
  for (uint64_t l = 0; l < n; ++l) {
    if (edited_block_of(blocks.index, l)) continue;
    auto t = csr_targets(prior.forward, l);
    auto k = csr_kinds(prior.forward, l);
    if (!t) return fail(std::move(t).error());
    if (!k) return fail(std::move(k).error());
    for (size_t i = 0; i < t->size(); ++i) {
      if (relation_of((*k)[i]) != kCalls) continue;
      sources.push_back(static_cast<uint32_t>(l));
      targets.push_back((*t)[i]);
      kinds.push_back((*k)[i]);
    }
  }
  for (const StableSessionFile& f : session.files)
    for (const ScopedEdge& e : f.resolved_edges) {
      if (relation_of(e.kind) != kCalls) continue;
      sources.push_back(e.source);
      targets.push_back(e.target);
      kinds.push_back(e.kind);
    }
  return compute_scc(static_cast<uint32_t>(n), sources, targets, kinds);
}

// A session file's edges grouped by source, each group in list order.
using EdgesBySource = std::unordered_map<uint32_t, std::vector<const ScopedEdge*>>;
EdgesBySource by_source(const std::vector<ScopedEdge>& edges) {
  EdgesBySource out;
  for (const ScopedEdge& e : edges) out[e.source].push_back(&e);
  return out;
}

// The blocks must be those of the session's files, in session order.
Status<> check_blocks(const DefsStableSession& session, const StableBlocks& blocks) {
  if (blocks.blocks.size() != session.files.size() || blocks.index.size() != session.files.size())
    return fail_msg("defs-stable: blocks of another session (invariant)");
  return Unit{};
}

// How a prior edge from each row fares: kept, or replaced when its source
// lies in an edited block (every edge of log phase 2 or later) or is a
// near-clone partner whose pairs changed (its similar_to edges).
constexpr uint8_t kReplacedInBlock = 0b11100, kReplacedSimilar = 0b01000;

// What the merge of the in-edges starts from: per node the log phases whose
// prior edges from it are replaced, and the edges put in.
struct StableInEdges {
  std::vector<uint8_t> replaced;
  std::vector<LoggedEdge> added;
};

StableInEdges stable_in_edges(const DefsStableSession& session, const StableBlocks& blocks, uint64_t n) {
  StableInEdges out;
  std::vector<uint8_t>& replaced = out.replaced;
  replaced.assign(n, 0);
  for (uint32_t id : session.similar_dirty_ids)
    if (id < n) replaced[id] = kReplacedSimilar;
  for (const StableBlock& b : blocks.blocks)
    for (uint64_t row = b.first_row; row < b.first_row + b.rows && row < n; ++row) replaced[row] = kReplacedInBlock;

  for (size_t k = 0; k < session.files.size(); ++k) {
    const StableSessionFile& f = session.files[k];
    uint64_t seq = 0;
    for (const auto* list : {&f.resolved_edges, &f.request_edges})
      for (const ScopedEdge& e : *list)
        out.added.push_back({e.target, e.source, edge_log_part(e.kind), blocks.blocks[k].first_row, seq++, e.kind});
  }
  for (const SimilarPair& p : session.similar_pairs) {
    const uint16_t kind = make_edge_kind(EdgeRelation::SimilarTo, p.grade);
    for (auto [end, other] : {std::pair{p.a, p.b}, std::pair{p.b, p.a}})
      if (end < n && replaced[end] != 0)
        out.added.push_back({static_cast<uint32_t>(other), static_cast<uint32_t>(end), 3, end, 0, kind});
  }
  return out;
}

}  // namespace

uint8_t edge_log_part(uint16_t kind) {
  const uint8_t phase = edge_log_phase(kind);
  return phase == 4 && relation_of(kind) == static_cast<uint8_t>(EdgeRelation::Notifies) ? 5 : phase;
}

namespace {

// Whether the added edge goes before a kept in-edge of the same node in the
// log: a later part, or in the same part a later file (similar_to: a larger
// source). No kept edge of the added one's part comes from its file.
bool added_first(const LoggedEdge& a, uint32_t source, uint16_t kind) {
  const uint8_t part = edge_log_part(kind);
  if (part != a.part) return part > a.part;
  return a.part == 3 ? source > a.place : source >= a.place;
}

// Node d's merged in-edges, each given to put(source, kind) in order: its
// prior in-edges (prior row p) less the replaced ones and those from gone
// rows, with the added edges of d (from `a` on, sorted) at their places.
// `a` ends past d's added edges. An error is the merge's failure.
template <class Put>
std::optional<Error> merge_node_in_edges(const PriorInEdges& prior, uint64_t prior_n, uint64_t d, uint64_t p,
                                         std::vector<LoggedEdge>::const_iterator& a,
                                         std::vector<LoggedEdge>::const_iterator end, const std::string& disagree,
                                         Put&& put) {
  if (p != kNoRow) {
    auto t = csr_targets(prior.reverse, p);
    auto k = csr_kinds(prior.reverse, p);
    if (!t || !k) return std::move(!t ? t.error() : k.error());
    for (size_t i = 0; i < t->size() && i < k->size(); ++i) {
      const uint32_t from = (*t)[i];
      const uint16_t kind = (*k)[i];
      if (from >= prior_n) return Error{disagree};
      if (prior.replaced_phases[from] >> edge_log_phase(kind) & 1) continue;
      const uint32_t source = prior.successor_of.empty() ? from : prior.successor_of[from];
      if (source == kNoRow) continue;
      for (; a != end && a->target == d && added_first(*a, source, kind); ++a) put(a->source, a->kind);
      put(source, kind);
    }
  }
  for (; a != end && a->target == d; ++a) put(a->source, a->kind);
  return std::nullopt;
}

}  // namespace

Result<CsrAdjacency> merge_in_edges(const PriorInEdges& prior, std::vector<LoggedEdge> added,
                                    std::span<const uint32_t> targets, uint64_t n, std::string_view path) {
  const std::string disagree = std::string(path) + ": prior adjacencies disagree (invariant)";
  const std::string outside = std::string(path) + ": edge endpoint outside the universe";
  const uint64_t prior_n = prior.successor_of.empty() ? n : prior.successor_of.size();
  if (prior.reverse.node_count() != prior_n || prior.replaced_phases.size() != prior_n)
    return fail_msg(disagree);
  // The prior row of each successor node, for a translated universe.
  std::vector<uint64_t> prior_of;
  if (!prior.successor_of.empty()) {
    prior_of.assign(n, kNoRow);
    for (uint64_t p = 0; p < prior_n; ++p) {
      const uint32_t d = prior.successor_of[p];
      if (d == kNoRow) continue;
      if (d >= n) return fail_msg(disagree);
      prior_of[d] = p;
    }
  }
  std::sort(added.begin(), added.end(), [](const LoggedEdge& x, const LoggedEdge& y) { return x.key() < y.key(); });

  // Each node's in-degree is its count among the forward edges' targets.
  std::vector<uint64_t> offsets(n + 1, 0);
  for (const uint32_t t : targets) {
    if (t >= n) return fail_msg(outside);
    ++offsets[t + 1];
  }
  for (uint64_t d = 1; d <= n; ++d) offsets[d] += offsets[d - 1];
  for (const LoggedEdge& a : added)
    if (a.target >= n) return fail_msg(outside);

  const uint64_t edges = targets.size();
  std::vector<uint32_t> sources(edges);
  std::vector<uint16_t> kinds(edges);
  // Fixed chunks, so the failure reported is the first in node order.
  constexpr uint64_t kChunk = 1 << 16;
  const uint64_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<std::optional<Error>> failed(chunks);
  par::parallel_for(uint64_t{0}, chunks, [&](uint64_t c) {
    const uint64_t lo = c * kChunk, hi = std::min(n, lo + kChunk);
    std::vector<LoggedEdge>::const_iterator a = std::lower_bound(
        added.cbegin(), added.cend(), lo, [](const LoggedEdge& x, uint64_t d) { return x.target < d; });
    for (uint64_t d = lo; d < hi; ++d) {
      uint64_t at = offsets[d];
      auto put = [&](uint32_t source, uint16_t kind) {
        if (at < offsets[d + 1]) {
          sources[at] = source;
          kinds[at] = kind;
        }
        ++at;
      };
      const uint64_t p = prior_of.empty() ? d : prior_of[d];
      if (std::optional<Error> e = merge_node_in_edges(prior, prior_n, d, p, a, added.cend(), disagree, put)) {
        failed[c] = std::move(*e);
        return;
      }
      if (at != offsets[d + 1]) {
        failed[c] = Error{std::string(path) + ": reverse adjacency disagrees with the rewritten edges (invariant)"};
        return;
      }
    }
  });
  for (std::optional<Error>& f : failed)
    if (f) return fail(std::move(*f));
  CsrAdjacency out;
  out.offsets = ColumnArray<uint64_t>(std::move(offsets));
  out.targets = ColumnArray<uint32_t>(std::move(sources));
  out.kinds = ColumnArray<uint16_t>(std::move(kinds));
  return out;
}

Result<EdgeConsultation> consult_edge_store(const DefsStableSession& session, const BucketMap& map,
                                            const StableBlocks& blocks, const std::string& prior_dir,
                                            const KnowledgeGraph& prior) {
  if (auto st = check_blocks(session, blocks); !st) return fail(std::move(st).error());
  EdgeConsultation out;
  const std::vector<uint64_t>& bases = map.bases();
  for (const StableBlock& b : blocks.blocks) out.consulted.insert(static_cast<uint32_t>(b.bucket));
  for (uint32_t id : session.similar_dirty_ids) out.consulted.insert(static_cast<uint32_t>(bucket_of_row(bases, id)));

  const std::string edges = path_join(prior_dir, "edges");
  for (uint32_t b : out.consulted) {
    auto rows = read_edge_slab(path_join(edges, slab_name(b, ".bin")), b);
    if (!rows) return fail(std::move(rows).error());
    out.slabs.emplace(b, std::move(*rows));
  }
  for (const FileTableEntry& f : map.files()) out.file_starts.emplace(f.key, std::make_pair(f.first_row, f.rows));

  bool changed = false;
  for (size_t k = 0; k < session.files.size() && !changed; ++k) {
    const StableBlock& block = blocks.blocks[k];
    auto slab = out.slabs.find(static_cast<uint32_t>(block.bucket));
    if (slab == out.slabs.end()) return fail_msg("defs-stable: edge slab outside the consulted set");
    auto differ = calls_differ(session.files[k], block, bases[block.bucket], slab->second, out.file_starts);
    if (!differ) return fail(std::move(differ).error());
    changed = *differ;
  }
  if (changed) {
    auto scc = recompute_scc(session, map, blocks, prior);
    if (!scc) return fail(std::move(scc).error());
    out.scc_size = std::move(*scc);
  }
  return out;
}

Result<RewrittenSlabs> rewrite_edge_slabs(const DefsStableSession& session, const BucketMap& map,
                                          const StableBlocks& blocks, const EdgeConsultation& consulted,
                                          const std::string& prior_dir, const std::string& staging_dir) {
  if (auto st = check_blocks(session, blocks); !st) return fail(std::move(st).error());
  const std::vector<uint64_t>& bases = map.bases();
  // Touched nodes by bucket: every row of an edited block, every node whose
  // pairs changed.
  std::map<uint32_t, std::set<uint64_t>> touched;
  for (const StableBlock& b : blocks.blocks)
    for (uint64_t row = b.first_row; row < b.first_row + b.rows; ++row)
      touched[static_cast<uint32_t>(bucket_of_row(bases, row))].insert(row);
  for (uint32_t id : session.similar_dirty_ids) touched[static_cast<uint32_t>(bucket_of_row(bases, id))].insert(id);
  auto is_touched = [&](uint32_t bucket, uint64_t n) {
    auto t = touched.find(bucket);
    return t != touched.end() && t->second.contains(n);
  };

  // The repaired pairs as similar_to rows of their touched endpoints.
  std::unordered_map<uint64_t, std::vector<EdgeSlabRow>> similar;
  for (const SimilarPair& p : session.similar_pairs) {
    const uint16_t kind = make_edge_kind(EdgeRelation::SimilarTo, p.grade);
    for (auto [end, other] : {std::pair{p.a, p.b}, std::pair{p.b, p.a}}) {
      const uint32_t bucket = static_cast<uint32_t>(bucket_of_row(bases, end));
      if (!is_touched(bucket, end)) continue;
      auto row = edge_row(map, bases[bucket], end, other, kind);
      if (!row) return fail(std::move(row).error());
      similar[end].push_back(*row);
    }
  }

  auto toc_bytes = read_family_toc(prior_dir, edge_toc_format());
  if (!toc_bytes) return fail_msg("defs-stable: prior edge TOC unreadable");
  auto toc = FamilyTocPatch<SlabTocRecord>::of_bytes(edge_toc_format(), std::move(*toc_bytes));
  if (!toc) return fail_msg("defs-stable: edge TOC too short");

  std::vector<EdgesBySource> resolved, requests;
  for (const StableSessionFile& f : session.files) {
    resolved.push_back(by_source(f.resolved_edges));
    requests.push_back(by_source(f.request_edges));
  }
  auto append_session = [&](const EdgesBySource& from, uint64_t n, uint64_t first, std::vector<EdgeSlabRow>& out)
      -> Status<> {
    auto at = from.find(static_cast<uint32_t>(n));
    if (at == from.end()) return Unit{};
    for (const ScopedEdge* e : at->second) {
      auto row = edge_row(map, first, e->source, e->target, e->kind);
      if (!row) return fail(std::move(row).error());
      out.push_back(*row);
    }
    return Unit{};
  };

  RewrittenSlabs rewritten;
  for (const auto& [b, nodes] : touched) {
    auto prior_rows = consulted.slabs.find(b);
    if (prior_rows == consulted.slabs.end()) return fail_msg("defs-stable: edge slab outside the consulted set");
    const std::vector<EdgeSlabRow>& rows = prior_rows->second;
    const uint64_t first = bases[b], count = bases[b + 1] - bases[b];
    std::vector<EdgeSlabRow> out;
    out.reserve(rows.size());
    size_t cursor = 0;
    for (uint64_t r = 0; r < count; ++r) {
      size_t end = cursor;
      while (end < rows.size() && rows[end].source_offset == r) {
        if (end > cursor && edge_log_phase(rows[end].kind) < edge_log_phase(rows[end - 1].kind))
          return fail_msg("defs-stable: prior edge run interleaves log phases — premise violated");
        ++end;
      }
      const std::span<const EdgeSlabRow> run(rows.data() + cursor, end - cursor);
      const uint64_t n = first + r;
      if (!nodes.contains(n)) {
        out.insert(out.end(), run.begin(), run.end());
      } else {
        auto copy_phase = [&](uint8_t phase) {
          for (const EdgeSlabRow& row : run)
            if (edge_log_phase(row.kind) == phase) out.push_back(row);
        };
        const std::optional<uint64_t> k = edited_block_of(blocks.index, n);
        copy_phase(0);
        copy_phase(1);
        if (k) {
          if (auto st = append_session(resolved[*k], n, first, out); !st) return fail(std::move(st).error());
        } else {
          copy_phase(2);
        }
        if (auto s = similar.find(n); s != similar.end()) out.insert(out.end(), s->second.begin(), s->second.end());
        if (k) {
          if (auto st = append_session(requests[*k], n, first, out); !st) return fail(std::move(st).error());
        } else {
          copy_phase(4);
        }
      }
      cursor = end;
    }
    if (cursor != rows.size()) return fail_msg("defs-stable: prior edge slab rows out of source order");

    const EncodedEdgeSlab slab = encode_edge_slab(b, out);
    // The rename replaces a carried link: the prior file is never written.
    if (auto st = toc->write_slab(staging_dir, b, 0, slab.bytes); !st) return fail(std::move(st).error());
    if (!toc->set_record(b, {out.size(), slab.bytes.size(), slab.digest}))
      return fail_msg("defs-stable: edge TOC too short");
    rewritten.emplace(b, std::move(out));
  }
  if (auto st = toc->finish(staging_dir); !st) return fail(std::move(st).error());
  return rewritten;
}

namespace {

// Whether the rewritten edge set leaves both prior adjacencies exactly as
// they are: every rewritten bucket's rows, in order, are the prior forward
// lists of its nodes; no prior in-edge that the merge would take out ends
// outside the targets of the added edges; and each of those targets' merged
// in-edges are its prior ones. Anything unreadable answers no, leaving the
// rebuild to report it.
bool adjacencies_unchanged(const BucketMap& map, const EdgeConsultation& consulted, const RewrittenSlabs& rewritten,
                           const KnowledgeGraph& prior, const StableInEdges& in) {
  const std::vector<uint64_t>& bases = map.bases();
  const uint64_t n = map.total_rows();
  if (prior.forward.node_count() != n || prior.reverse.node_count() != n || in.replaced.size() != n) return false;
  for (const auto& [b, rows] : rewritten) {
    size_t i = 0;
    for (uint64_t l = bases[b]; l < bases[b + 1]; ++l) {
      auto t = csr_targets(prior.forward, l);
      auto k = csr_kinds(prior.forward, l);
      if (!t || !k) return false;
      for (size_t e = 0; e < t->size(); ++e, ++i) {
        if (i >= rows.size() || bases[b] + rows[i].source_offset != l || rows[i].kind != (*k)[e]) return false;
        auto target = target_row(consulted.file_starts, rows[i]);
        if (!target || *target != (*t)[e]) return false;
      }
    }
    if (i != rows.size()) return false;
  }
  std::vector<LoggedEdge> added = in.added;
  std::sort(added.begin(), added.end(), [](const LoggedEdge& x, const LoggedEdge& y) { return x.key() < y.key(); });
  auto is_added_target = [&](uint64_t d) {
    auto at = std::lower_bound(added.begin(), added.end(), d,
                               [](const LoggedEdge& x, uint64_t v) { return x.target < v; });
    return at != added.end() && at->target == d;
  };
  constexpr uint64_t kChunk = 1 << 16;
  std::atomic<bool> outside{false};
  par::parallel_for(uint64_t{0}, (n + kChunk - 1) / kChunk, [&](uint64_t c) {
    for (uint64_t d = c * kChunk; d < std::min(n, (c + 1) * kChunk) && !outside.load(std::memory_order_relaxed); ++d) {
      auto t = csr_targets(prior.reverse, d);
      auto k = csr_kinds(prior.reverse, d);
      if (!t || !k || t->size() != k->size()) {
        outside = true;
        return;
      }
      for (size_t e = 0; e < t->size(); ++e)
        if ((*t)[e] >= n || ((in.replaced[(*t)[e]] >> edge_log_phase((*k)[e]) & 1) && !is_added_target(d))) {
          outside = true;
          return;
        }
    }
  });
  if (outside) return false;
  const PriorInEdges prior_in{prior.reverse, {}, in.replaced};
  const std::string disagree = "defs-stable: prior adjacencies disagree (invariant)";
  std::vector<std::pair<uint32_t, uint16_t>> merged;
  for (std::vector<LoggedEdge>::const_iterator a = added.cbegin(); a != added.cend();) {
    const uint32_t d = a->target;
    if (d >= n) return false;
    merged.clear();
    if (merge_node_in_edges(prior_in, n, d, d, a, added.cend(), disagree,
                            [&](uint32_t s, uint16_t k) { merged.emplace_back(s, k); }))
      return false;
    auto t = csr_targets(prior.reverse, d);
    auto k = csr_kinds(prior.reverse, d);
    if (!t || !k || merged.size() != t->size()) return false;
    for (size_t i = 0; i < merged.size(); ++i)
      if (merged[i].first != (*t)[i] || merged[i].second != (*k)[i]) return false;
  }
  return true;
}

}  // namespace

GraphCarry defs_stable_graph_carry(const DefsStableSession& session, const BucketMap& map, const StableBlocks& blocks,
                                   const EdgeConsultation& consulted, const RewrittenSlabs& rewritten,
                                   const KnowledgeGraph& prior, const std::string& prior_dir) {
  const uint64_t n = map.total_rows();
  GraphCarry carry;
  if (!check_blocks(session, blocks)) return carry;
  carry.adjacencies_unchanged =
      adjacencies_unchanged(map, consulted, rewritten, prior, stable_in_edges(session, blocks, n));
  if (!carry.adjacencies_unchanged) return carry;
  phase_trace("defs-stable surgery: adjacencies unchanged");
  carry.prior_file_holds = graph_file_holds(prior_dir, prior.forward, prior.reverse, n);
  return carry;
}

Status<> write_defs_stable_graph(const DefsStableSession& session, const BucketMap& map, const StableBlocks& blocks,
                                 const EdgeConsultation& consulted, const RewrittenSlabs& rewritten,
                                 const KnowledgeGraph& prior, const std::string& prior_dir,
                                 const std::string& staging_dir, uint64_t node_store_digest) {
  const GraphCarry carry = defs_stable_graph_carry(session, map, blocks, consulted, rewritten, prior, prior_dir);
  return write_defs_stable_graph(session, map, blocks, consulted, rewritten, prior, prior_dir, staging_dir,
                                 node_store_digest, carry);
}

Status<> write_defs_stable_graph(const DefsStableSession& session, const BucketMap& map, const StableBlocks& blocks,
                                 const EdgeConsultation& consulted, const RewrittenSlabs& rewritten,
                                 const KnowledgeGraph& prior, const std::string& prior_dir,
                                 const std::string& staging_dir, uint64_t node_store_digest, const GraphCarry& carry) {
  const std::vector<uint64_t>& bases = map.bases();
  const uint64_t n = map.total_rows();
  const uint32_t buckets = map.bucket_count();
  // An edit that leaves every adjacency as it was (a body edit that keeps its
  // references) finds the bytes already in the prior file: linked, not written.
  if (carry.adjacencies_unchanged) {
    const std::optional<GraphStamp> stamp = compute_graph_stamp(staging_dir, node_store_digest);
    if (!stamp) return Unit{};
    if (carry.prior_file_holds)
      if (auto carried = carry_graph_file(prior_dir, staging_dir, "graph.bin"); carried && *carried) {
        (void)write_graph_stamp(staging_dir, *stamp);
        return Unit{};
      }
    (void)write_graph_bin(staging_dir, prior.forward, prior.reverse, n, *stamp);
    return Unit{};
  }
  // The edge list in bucket order: a rewritten bucket's slab rows, else the
  // prior adjacency of its rows. Each bucket's share is counted first, so the
  // buckets fill their places on the pool.
  // The first failure in bucket order is the one returned.
  std::vector<std::optional<Error>> failed(buckets);
  std::vector<uint64_t> at(uint64_t{buckets} + 1, 0);
  for (uint32_t b = 0; b < buckets; ++b) {
    uint64_t count = 0;
    if (auto w = rewritten.find(b); w != rewritten.end()) {
      count = w->second.size();
    } else {
      for (uint64_t l = bases[b]; l < bases[b + 1] && !failed[b]; ++l) {
        auto t = csr_targets(prior.forward, l);
        if (!t) failed[b] = std::move(t).error();
        else count += t->size();
      }
    }
    at[b + 1] = at[b] + count;
  }
  std::vector<uint32_t> sources(at[buckets]), targets(at[buckets]);
  std::vector<uint16_t> kinds(at[buckets]);
  par::parallel_for(uint32_t{0}, buckets, [&](uint32_t b) {
    if (failed[b]) return;
    uint64_t e = at[b];
    if (auto w = rewritten.find(b); w != rewritten.end()) {
      for (const EdgeSlabRow& r : w->second) {
        auto target = target_row(consulted.file_starts, r);
        if (!target) {
          failed[b] = std::move(target).error();
          return;
        }
        sources[e] = static_cast<uint32_t>(bases[b] + r.source_offset);
        targets[e] = static_cast<uint32_t>(*target);
        kinds[e++] = r.kind;
      }
      return;
    }
    for (uint64_t l = bases[b]; l < bases[b + 1]; ++l) {
      auto t = csr_targets(prior.forward, l);
      auto k = csr_kinds(prior.forward, l);
      if (!t || !k) {
        failed[b] = std::move(!t ? t.error() : k.error());
        return;
      }
      for (size_t i = 0; i < t->size(); ++i) {
        sources[e] = static_cast<uint32_t>(l);
        targets[e] = (*t)[i];
        kinds[e++] = (*k)[i];
      }
    }
  });
  for (std::optional<Error>& f : failed)
    if (f) return fail(std::move(*f));
  phase_trace("defs-stable surgery: edge list built");
  // The forward lists follow the slabs; the reverse ones keep the prior
  // order, which is the order of the log the full build seals.
  if (auto st = check_blocks(session, blocks); !st) return fail(std::move(st).error());
  std::optional<StableInEdges> in = stable_in_edges(session, blocks, n);
  std::optional<Result<CsrAdjacency>> forward, reverse;
  par::parallel_invoke([&] { forward = build_csr(n, sources, targets, kinds); },
                       [&] {
                         reverse = merge_in_edges({prior.reverse, {}, in->replaced}, std::move(in->added), targets, n,
                                                  "defs-stable");
                       });
  if (!*forward) return fail(std::move(*forward).error());
  if (!*reverse) return fail(std::move(*reverse).error());
  phase_trace("defs-stable surgery: adjacencies built");

  const std::optional<GraphStamp> stamp = compute_graph_stamp(staging_dir, node_store_digest);
  if (stamp) (void)write_graph_bin(staging_dir, **forward, **reverse, n, *stamp);
  return Unit{};
}

}  // namespace tembic
