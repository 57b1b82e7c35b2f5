// The lexical postings a warm-up writes for the BM25 channel: one document
// per node, made of the identifier tokens of its name, its signature, its
// file name and the source text of its span, and "postings.bin" of them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ann/postings.h"
#include "index/search/ann_remap.h"
#include "index/warm/node_text.h"
#include "kg/knowledge_graph.h"

namespace tembic {

class WarmProgress;

// Terms longer than this are left out of the postings (and of document
// lengths): no query of identifier tokens asks for them.
inline constexpr uint64_t kMaxPostingsTermBytes = 255;

// Postings as a warm-up makes them (term frequencies and document lengths
// capped at 255, node ids ascending within a term), with its counts of
// bodies read and files that could not be read.
struct WarmPostings : PostingsContent {
  uint64_t bodies = 0;        // nodes whose span text went into their document
  uint64_t files_unread = 0;  // files of nodes with a span that could not be read as indexed
};

// The postings of every node of `g`, whose files are `runs` (the runs of
// consecutive ids sharing a path, current_ann_file_table), reading span
// text from `tree`. Node ids must fit 32 bits (checked by the caller).
// Blocks of consecutive runs are tokenised on the data-parallel pool and
// merged in id order: the same postings on any number of threads.
WarmPostings build_warm_postings(const KnowledgeGraph& g, std::span<const AnnFileEntry> runs, const IndexedTree& tree,
                                 WarmProgress& progress);

}  // namespace tembic
