#include "index/warm/warm_postings.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "ann/postings.h"
#include "base/byte_io.h"
#include "base/buffered_writer.h"
#include "base/identifier_tokens.h"
#include "base/parallel.h"
#include "base/seeded_hash.h"
#include "index/warm/warm_progress.h"
#include "kg/node_access.h"

namespace tembic {

namespace {

// Nodes per block of the token pass (a block holds whole files): about a
// 128th of the nodes, so a small tree still spreads over every thread, within
// bounds that keep a block's term table worth its merge. The postings do not
// depend on where blocks end.
constexpr uint64_t kMinBlockNodes = 256;
constexpr uint64_t kMaxBlockNodes = 16384;
constexpr uint64_t kBlocksWanted = 128;

using TermIds = std::unordered_map<std::string, uint32_t, SeededTextHash, std::equal_to<>>;

// One block's documents: its terms by local id and its records grouped by
// term, each group in ascending node order.
struct BlockPostings {
  std::vector<std::string> terms;
  std::vector<uint64_t> group_start;  // per local id, then the end
  std::vector<uint32_t> nodes;
  std::vector<uint8_t> tfs;
  uint64_t docs = 0;
  uint64_t total_len = 0;
  uint64_t bodies = 0;
  uint64_t files_unread = 0;
};

// Collects one document's tokens as local term ids (walk_token_bytes sink).
struct DocumentSink {
  TermIds& ids;
  std::vector<std::string>& terms;
  std::vector<uint32_t>& doc;
  std::string token;

  void add(uint8_t b) {
    if (token.size() <= kMaxPostingsTermBytes) token.push_back(static_cast<char>(b));
  }
  void close() {
    if (token.size() <= kMaxPostingsTermBytes) {
      auto it = ids.find(std::string_view(token));
      if (it == ids.end()) {
        it = ids.emplace(token, static_cast<uint32_t>(terms.size())).first;
        terms.push_back(token);
      }
      doc.push_back(it->second);
    }
    token.clear();
  }
};

struct Block {
  size_t first_run = 0;
  size_t end_run = 0;
};

// Consecutive runs grouped into blocks of about `block_nodes` nodes.
std::vector<Block> blocks_of(std::span<const AnnFileEntry> runs, uint64_t block_nodes) {
  std::vector<Block> out;
  uint64_t nodes = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    if (out.empty() || nodes >= block_nodes) {
      out.push_back({i, i});
      nodes = 0;
    }
    out.back().end_run = i + 1;
    nodes += runs[i].node_count;
  }
  return out;
}

BlockPostings tokenize_block(const KnowledgeGraph& g, std::span<const AnnFileEntry> runs, const Block& block,
                             const IndexedTree& tree, std::vector<uint8_t>& doc_lengths, WarmProgress& progress) {
  BlockPostings out;
  TermIds ids;
  std::vector<uint32_t> doc;
  std::vector<uint32_t> rec_term, rec_node;
  std::vector<uint8_t> rec_tf;
  DocumentSink sink{ids, out.terms, doc, {}};
  for (size_t r = block.first_run; r < block.end_run; ++r) {
    const AnnFileEntry& run = runs[r];
    std::optional<TreeFile> file;
    bool tried = false;
    for (uint64_t id = run.first_id; id - run.first_id < run.node_count; ++id) {
      const std::optional<NodeRecord> row = node_row(g, id);
      if (!row) continue;
      doc.clear();
      const size_t slash = row->path.rfind('/');
      const std::string_view basename = slash == std::string_view::npos ? row->path : row->path.substr(slash + 1);
      for (std::string_view text : {row->name, row->signature, basename}) walk_token_bytes(text, sink);
      if (row->span_start < row->span_end) {
        if (!tried) {
          tried = true;
          file = tree.open(run.path);
          if (!file) ++out.files_unread;
        }
        if (file) {
          const std::string_view body = span_text(file->bytes(), *row);
          if (!body.empty()) ++out.bodies;
          walk_token_bytes(body, sink);
        }
      }
      if (doc.empty()) continue;
      const uint64_t len = std::min<uint64_t>(doc.size(), 255);
      doc_lengths[id] = static_cast<uint8_t>(len);
      ++out.docs;
      out.total_len += len;
      std::sort(doc.begin(), doc.end());
      for (size_t i = 0; i < doc.size();) {
        size_t j = i;
        while (j < doc.size() && doc[j] == doc[i]) ++j;
        rec_term.push_back(doc[i]);
        rec_node.push_back(static_cast<uint32_t>(id));
        rec_tf.push_back(static_cast<uint8_t>(std::min<size_t>(j - i, 255)));
        i = j;
      }
    }
    progress.advance(run.node_count);
  }
  // Group the records by term, keeping node order within a term.
  out.group_start.assign(out.terms.size() + 1, 0);
  for (const uint32_t t : rec_term) ++out.group_start[t + 1];
  for (size_t t = 1; t < out.group_start.size(); ++t) out.group_start[t] += out.group_start[t - 1];
  std::vector<uint64_t> cursor(out.group_start.begin(), out.group_start.end() - 1);
  out.nodes.resize(rec_term.size());
  out.tfs.resize(rec_term.size());
  for (size_t i = 0; i < rec_term.size(); ++i) {
    const uint64_t at = cursor[rec_term[i]]++;
    out.nodes[at] = rec_node[i];
    out.tfs[at] = rec_tf[i];
  }
  return out;
}

}  // namespace

WarmPostings build_warm_postings(const KnowledgeGraph& g, std::span<const AnnFileEntry> runs, const IndexedTree& tree,
                                 WarmProgress& progress) {
  WarmPostings out;
  out.doc_lengths.assign(g.node_count, 0);
  const std::vector<Block> blocks =
      blocks_of(runs, std::clamp(g.node_count / kBlocksWanted, kMinBlockNodes, kMaxBlockNodes));
  std::vector<BlockPostings> parts(blocks.size());
  progress.step("postings", g.node_count, "nodes");
  par::parallel_for(size_t{0}, blocks.size(), [&](size_t b) {
    parts[b] = tokenize_block(g, runs, blocks[b], tree, out.doc_lengths, progress);
  });

  // The terms of every block, in byte order, once each: each block's terms
  // sorted, then pairs of lists merged side by side until one is left.
  std::vector<std::vector<std::string_view>> lists(parts.size());
  par::parallel_for(size_t{0}, parts.size(), [&](size_t b) {
    lists[b].assign(parts[b].terms.begin(), parts[b].terms.end());
    std::sort(lists[b].begin(), lists[b].end());
  });
  while (lists.size() > 1) {
    std::vector<std::vector<std::string_view>> merged((lists.size() + 1) / 2);
    par::parallel_for(size_t{0}, merged.size(), [&](size_t i) {
      if (2 * i + 1 == lists.size()) {
        merged[i] = std::move(lists[2 * i]);
        return;
      }
      const std::vector<std::string_view>& a = lists[2 * i];
      const std::vector<std::string_view>& b = lists[2 * i + 1];
      merged[i].reserve(a.size() + b.size());
      std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(merged[i]));
    });
    lists = std::move(merged);
  }
  const std::vector<std::string_view> all = lists.empty() ? std::vector<std::string_view>{} : std::move(lists[0]);
  lists.clear();
  out.terms.assign(all.begin(), all.end());
  out.count.assign(out.terms.size(), 0);

  // Each block's local ids as global ones; the record count of each term.
  std::vector<std::vector<uint32_t>> global(parts.size());
  par::parallel_for(size_t{0}, parts.size(), [&](size_t b) {
    global[b].resize(parts[b].terms.size());
    for (size_t t = 0; t < parts[b].terms.size(); ++t)
      global[b][t] = static_cast<uint32_t>(std::lower_bound(all.begin(), all.end(), parts[b].terms[t]) - all.begin());
  });
  // Where each block's records of a term start within the term's records:
  // the records of the blocks before it.
  std::vector<std::vector<uint64_t>> skip(parts.size());
  uint64_t total_len = 0;
  for (size_t b = 0; b < parts.size(); ++b) {
    const BlockPostings& p = parts[b];
    skip[b].resize(p.terms.size());
    for (size_t t = 0; t < p.terms.size(); ++t) {
      skip[b][t] = out.count[global[b][t]];
      out.count[global[b][t]] += p.group_start[t + 1] - p.group_start[t];
    }
    out.doc_count += p.docs;
    total_len += p.total_len;
    out.bodies += p.bodies;
    out.files_unread += p.files_unread;
  }
  out.avg_doc_len = out.doc_count == 0 ? 0.0 : static_cast<double>(total_len) / static_cast<double>(out.doc_count);
  out.first.assign(out.terms.size(), 0);
  uint64_t records = 0;
  for (size_t t = 0; t < out.terms.size(); ++t) {
    out.first[t] = records;
    records += out.count[t];
  }

  // Records in term order, each term's blocks in id order; every block
  // writes its own places, so the blocks go side by side.
  out.records.resize(records * kPostingRecordSize);
  par::parallel_for(size_t{0}, parts.size(), [&](size_t b) {
    BlockPostings& p = parts[b];
    for (size_t t = 0; t < p.terms.size(); ++t) {
      uint64_t at = out.first[global[b][t]] + skip[b][t];
      for (uint64_t i = p.group_start[t]; i < p.group_start[t + 1]; ++i, ++at) {
        uint8_t* rec = out.records.data() + at * kPostingRecordSize;
        const uint32_t node = p.nodes[i];
        std::memcpy(rec, &node, 4);
        rec[4] = p.tfs[i];
      }
    }
    p = BlockPostings();  // its terms are copied
  });
  return out;
}

}  // namespace tembic
