// Warm-up files for tests: "postings.bin" images (built from documents given
// as node ids with their terms, written by the module's writer when sound,
// field by field when damaged), "ann.model.json" in its written form, and a
// small source tree built into a real generation for them to be stamped for.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ann/generation_stamp.h"
#include "ann/model_tier_record.h"
#include "ann/postings.h"
#include "ann/product_image.h"
#include "base/atomic_file.h"
#include "base/byte_io.h"
#include "base/identifier_tokens.h"
#include "base/safe_fs.h"
#include "fs_fixture.h"
#include "index/driver/build_driver.h"
#include "index/generation/generation.h"
#include "kg/generation_load.h"
#include "kg/node_access.h"
#include "scoped_env.h"

namespace tembic {

// A "postings.bin" image; `table_len` and `term_count` override the counts
// written in the header. An image with neither, and with the file's own
// magic and version, is written by the module's writer (write_postings),
// any other field by field.
struct PostingsImage {
  struct Entry {
    std::string term;
    uint64_t first = 0;
    uint64_t count = 0;
  };
  std::string magic = "TPST";
  uint32_t version = 2;
  uint64_t stamp = 0;
  std::vector<uint8_t> table;
  std::optional<uint64_t> table_len;  // overrides table.size() in the header
  uint64_t doc_count = 0;
  double avg_doc_len = 0;
  std::optional<uint64_t> term_count;
  std::vector<Entry> entries;
  std::vector<uint8_t> data;

  // Where the postings data begins.
  uint64_t entries_end() const {
    uint64_t end = kPostingsHeaderSize + table.size();
    for (const Entry& e : entries) end += kMinTermEntrySize + e.term.size();
    return end;
  }

  // Whether the image is one the module's writer writes.
  bool sound() const { return magic == "TPST" && version == kPostingsVersion && !table_len && !term_count; }

  std::vector<uint8_t> bytes() const {
    if (sound()) {
      PostingsContent content;
      content.doc_lengths = table;
      content.doc_count = doc_count;
      content.avg_doc_len = avg_doc_len;
      for (const Entry& e : entries) {
        content.terms.push_back(e.term);
        content.first.push_back(e.first);
        content.count.push_back(e.count);
      }
      content.records = data;
      return product_image([&](BufferedFileWriter& out) { return write_postings(content, stamp, out); });
    }
    return field_bytes();
  }

  // The image field by field, whatever it holds.
  std::vector<uint8_t> field_bytes() const {
    ByteWriter w;
    for (const char c : std::string_view(magic).substr(0, 4)) w.u8(static_cast<uint8_t>(c));
    w.u32(version);
    w.u64(stamp);
    w.u64(table_len.value_or(table.size()));
    w.u64(doc_count);
    w.put(avg_doc_len);
    w.u64(term_count.value_or(entries.size()));
    w.bytes(table);
    for (const Entry& e : entries) {
      w.u16(static_cast<uint16_t>(e.term.size()));
      w.bytes(e.term);
      w.u64(e.first);
      w.u64(e.count);
    }
    w.bytes(data);
    return w.take();
  }
};

// One document: a node id and its terms in text order, repeats kept.
struct PostingsDocument {
  uint64_t node = 0;
  std::vector<std::string> terms;
};

// Postings as the warm-up step makes them, for `stamp` and a document table
// of `table_len` node ids: a node's document length is its term count, each
// term's records list its nodes in ascending order with the term's
// frequency there (both capped at 255), terms in byte order. Documents of
// one node are merged; nodes at or past `table_len` get records only.
inline PostingsImage postings_of_documents(uint64_t stamp, uint64_t table_len,
                                           const std::vector<PostingsDocument>& docs) {
  std::map<std::string, std::map<uint64_t, uint64_t>> freq;  // term -> node -> count
  std::map<uint64_t, uint64_t> lengths;
  for (const PostingsDocument& d : docs)
    for (const std::string& t : d.terms) {
      ++freq[t][d.node];
      ++lengths[d.node];
    }
  PostingsImage img;
  img.stamp = stamp;
  img.table.assign(table_len, 0);
  uint64_t total = 0;
  for (const auto& [node, len] : lengths) {
    if (node < table_len) img.table[node] = static_cast<uint8_t>(std::min<uint64_t>(len, 255));
    total += std::min<uint64_t>(len, 255);
  }
  img.doc_count = lengths.size();
  img.avg_doc_len = lengths.empty() ? 0.0 : static_cast<double>(total) / static_cast<double>(lengths.size());
  ByteWriter records;
  uint64_t next = 0;
  for (const auto& [term, nodes] : freq) {
    img.entries.push_back({term, next, nodes.size()});
    for (const auto& [node, n] : nodes) {
      records.u32(static_cast<uint32_t>(node));
      records.u8(static_cast<uint8_t>(std::min<uint64_t>(n, 255)));
    }
    next += nodes.size();
  }
  img.data = records.take();
  return img;
}

// Splits a text into terms; by default the search side's tokenizer.
using TermSplitter = std::function<std::vector<std::string>(std::string_view)>;

// The documents of a graph's nodes: the terms of each node's name, signature
// and file name, in that order; nodes without terms give no document.
inline std::vector<PostingsDocument> documents_of_graph(
    const KnowledgeGraph& g, const TermSplitter& split = [](std::string_view t) { return identifier_tokens(t); }) {
  std::vector<PostingsDocument> docs;
  for (uint64_t id = 0; id < g.node_count; ++id) {
    auto row = node_row(g, id);
    if (!row) continue;
    PostingsDocument d{id, {}};
    const std::string_view file = row->path.substr(row->path.rfind('/') + 1);
    for (std::string_view text : {row->name, row->signature, file})
      for (std::string& t : split(text)) d.terms.push_back(std::move(t));
    if (!d.terms.empty()) docs.push_back(std::move(d));
  }
  return docs;
}

// The postings an image describes, decoded without the reader's checks: what
// a damaged file would give if it were taken, for the search side's own
// guards against ranges, nodes and statistics the reader refuses.
inline Postings unchecked_postings(const PostingsImage& img) {
  Postings p;
  p.stamp = img.stamp;
  p.doc_count = img.doc_count;
  p.avg_doc_len = static_cast<float>(img.avg_doc_len);
  p.file = SharedBytes::owned(img.bytes());
  const std::span<const uint8_t> bytes = p.file.bytes();
  p.doc_lengths = bytes.subspan(kPostingsHeaderSize, img.table.size());
  for (const PostingsImage::Entry& e : img.entries) p.terms.insert_or_assign(e.term, TermRange{e.first, e.count});
  p.records = bytes.subspan(img.entries_end());
  return p;
}

inline void write_postings_fixture(const std::string& generation_dir, const PostingsImage& img) {
  ASSERT_TRUE(write_file_atomic(path_join(generation_dir, "postings.bin"), img.bytes()));
}

// Readable failure output for records.
inline void PrintTo(const ModelTierRecord& r, std::ostream* os) {
  *os << ann_model_json_line(r, r.bm25 ? std::optional<Bm25Verdict>(Bm25Verdict{*r.bm25, ""}) : std::nullopt);
}

// The record the warm-up step writes beside a token-hashing vector index.
inline ModelTierRecord lexical_tier_record() {
  ModelTierRecord r;
  r.model_id = "lexical-hash";
  r.dim = 256;
  r.normalization = "l2";
  r.version = 2;
  r.learned = false;
  r.tier = "lexical";
  return r;
}

// "ann.model.json" on its own, outside any warm record.
inline void write_tier_record_fixture(const std::string& generation_dir, const ModelTierRecord& record,
                                      const std::optional<Bm25Verdict>& verdict = std::nullopt) {
  auto written = write_file_atomic(path_join(generation_dir, "ann.model.json"), ann_model_json_line(record, verdict));
  ASSERT_TRUE(written) << written.error().message;
}

// A source tree built into its own index: the live generation's directory,
// its loaded graph and its stamp.
struct BuiltGeneration {
  TempTree tree;
  std::string src;
  std::string index_dir;
  std::string dir;
  KnowledgeGraph graph;
  uint64_t stamp = 0;
};

using SourceFiles = std::vector<std::pair<std::string, std::string>>;

// Writes `files` under `g.src` and builds (or rebuilds) the index; use with
// ASSERT_NO_FATAL_FAILURE.
inline void build_generation(const SourceFiles& files, BuiltGeneration& g) {
  g.src = g.tree / "src";
  g.index_dir = g.tree / "index";
  for (const auto& [rel, text] : files) put_old(path_join(g.src, rel), text);
  ScopedEnv cochange("TEMBIC_COCHANGE_COMMITS", "0");
  auto built = run_build(g.src, g.index_dir);
  ASSERT_TRUE(built) << built.error().message;
  g.dir = current_generation_dir(g.index_dir);
  ASSERT_NE(g.dir, g.index_dir) << "no committed generation";
  auto graph = load_generation_graph(g.dir);
  ASSERT_TRUE(graph) << graph.error().message;
  g.graph = std::move(*graph);
  g.stamp = generation_stamp(g.graph);
}

}  // namespace tembic
