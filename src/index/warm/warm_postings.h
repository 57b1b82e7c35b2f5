// The lexical postings a warm-up writes for the BM25 channel: one document
// per node, made of the identifier tokens of its name, its signature, its
// file name and the source text of its span, and "postings.bin" of them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "index/search/ann_remap.h"
#include "index/warm/indexed_tree.h"
#include "kg/knowledge_graph.h"

namespace tembic {

class WarmProgress;

// Terms longer than this are left out of the postings (and of document
// lengths): no query of identifier tokens asks for them.
inline constexpr uint64_t kMaxPostingsTermBytes = 255;

// Decoded postings as a warm-up makes them: node n's document length (its
// kept tokens, capped at 255; 0 for no document) at doc_lengths[n], the
// terms in ascending byte order, term i's records (u32 node id, u8 term
// frequency capped at 255, node ids ascending) at records [first[i],
// first[i] + count[i]), the terms' ranges tiling the records in term order.
struct WarmPostings {
  std::vector<uint8_t> doc_lengths;
  uint64_t doc_count = 0;
  double avg_doc_len = 0;  // the mean of the nonzero document lengths
  std::vector<std::string> terms;
  std::vector<uint64_t> first;
  std::vector<uint64_t> count;
  std::vector<uint8_t> records;  // 5 bytes each
  uint64_t bodies = 0;           // nodes whose span text went into their document
  uint64_t files_unread = 0;     // files of nodes with a span that could not be read as indexed
};

// The postings of every node of `g`, whose files are `runs` (the runs of
// consecutive ids sharing a path, current_ann_file_table), reading span
// text from `tree`. Node ids must fit 32 bits (checked by the caller).
// Blocks of consecutive runs are tokenised on the data-parallel pool and
// merged in id order: the same postings on any number of threads.
WarmPostings build_warm_postings(const KnowledgeGraph& g, std::span<const AnnFileEntry> runs, const IndexedTree& tree,
                                 WarmProgress& progress);

// The bytes of "postings.bin" for `p` and generation stamp `stamp`, written
// to `out` (header, document table, term entries, records).
class BufferedFileWriter;
Status<> write_warm_postings(const WarmPostings& p, uint64_t stamp, BufferedFileWriter& out);

}  // namespace tembic
