// Searcher: one committed generation of an index opened for queries, with
// its knowledge graph, its lexical postings and its dense-channel state, and
// `load_search_index`, the one routine that reads a generation's files for
// it. Every input but the graph is optional: a missing, damaged or stale
// warm-up file switches off the one feature that needs it, and only a graph
// that does not load fails the open.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ann/dense_files.h"
#include "ann/embed.h"
#include "ann/encoder/encoder_model.h"
#include "ann/index.h"
#include "ann/model_tier_record.h"
#include "ann/postings.h"
#include "ann/warm_set.h"
#include "base/result.h"
#include "index/generation/generation.h"
#include "index/search/ann_remap.h"
#include "index/search/rerank_cache.h"
#include "kg/knowledge_graph.h"

namespace tembic {

// A vector index carried from an earlier generation ("ann.bin" without this
// generation's "ann.stamp"), remapped onto this generation's ids.
struct CarriedAnnIndex {
  AnnRemap remap;
  AnnIndex index;
};

// The vector and dense channels of an opened generation: a vector index only
// when its warm-up files were made for the generation, an encoder only when
// the index or the user names one and it opens, dense rows only when the
// encoder filled them for this generation.
struct DenseState {
  StaticEmbedder static_embedder = LexicalHashing{};
  // "ann.bin", opened when "ann.stamp", the tier record and the index header
  // all name this generation and the record names the embedder.
  std::optional<AnnIndex> ann_index;
  // Without that index: a carried "ann.bin" whose tier record names the
  // embedder and whose remap loads (load_ann_remap), opened with the
  // generation like every other file, so that no later warm-up changes what
  // an opened Searcher answers.
  std::optional<CarriedAnnIndex> carried_ann;
  // "ann.dense", mapped when its fill record names this generation, the
  // encoder and the row count, and its sections lie inside the file.
  std::optional<DenseMatrix> dense_matrix;
  // The transformer text encoder of the dense channel.
  std::unique_ptr<EncoderModel> encoder;
  // Why a configured encoder is inactive; none when no encoder was
  // configured or it opened.
  std::optional<std::string> encoder_status;
  // The candidate-pool size from which the vector channel scans rows instead
  // of searching the vector index: the node count, or "ann.calib"'s value.
  uint64_t ann_crossover = 0;
  // The dense rerank's embeddings; empty when opened, and the only part of
  // a Searcher that changes after the open.
  mutable RerankCache embedding_cache;
  bool dense_enabled = false;
};

// Status lines a query adds when it finds a warm file damaged where the open
// did not look (a posting list is checked when a query looks it up), each
// line once. Any thread.
class LateWarmStatus {
 public:
  void add(std::string line) const;
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex lock_;
  mutable std::vector<std::string> lines_;
};

// One opened generation. Made once by load_search_index, then shared
// read-only (std::shared_ptr<const Searcher>) by every query of that
// generation on any thread; releasing the last reference unmaps and closes
// everything it holds. While it lives it pins its generation directory, so
// no commit's sweep removes a generation that is still searched (a directory
// reached through a link cannot be pinned; no sweep removes one).
struct Searcher {
  KnowledgeGraph graph;
  // The opened generation (the cache key).
  std::string generation_dir;
  // Where the index's switch files live: see search_index_dir.
  std::string index_dir;
  // "postings.bin" when present and stamped for this generation, its header
  // sound (open_postings_path); the rest of it is checked as queries look
  // terms up (query_postings).
  std::optional<Postings> postings;
  DenseState dense;
  // The BM25 channel takes part in scoring: the tier record's `bm25` is true.
  bool bm25_enabled = false;
  // The warm files of the generation as its warm record lists them (where
  // each one is read from), and one line per warm file that was not used
  // for a reason worth telling: "<file>: <why>", then one per file a
  // warm-up would give the generation that it lacks, each naming the
  // command that warms it ("not warmed: …" alone when it lacks them all).
  WarmSet warm;
  std::vector<std::string> warm_status;
  // The lines queries added since (searcher_warm_status gives both).
  LateWarmStatus late_warm_status;
  // The directory every file node's path lies under (common_directory_prefix),
  // cut from the paths of node surfaces; computed once, at load.
  std::string surface_prefix;
  GenerationPin pin;
};

// The generation's warm status lines: those of the open, then those its
// queries have added so far.
std::vector<std::string> searcher_warm_status(const Searcher& searcher);

// The index directory of an opened generation directory: `<I>` when it is
// `<I>/gen/<content id>`, else the directory itself (a flat index). Judged on
// the path as written.
std::string search_index_dir(const std::string& generation_dir);

// Whether the identity `record` names (model id, normalization, dimension,
// version, learned flag) is that of `embedder`: for the hashing embedder of
// width W, "lexical-hash", "l2", W, version 2, not learned.
bool record_names_embedder(const ModelTierRecord& record, const StaticEmbedder& embedder);

// The encoder directory the index's switch names: "encoder.dir" in
// `index_dir`, trimmed ("off" names none, and the user's file is then not
// read; a relative path is taken from `index_dir`), else, when that is
// absent, unreadable, not UTF-8 or blank, the user's "encoder.dir" trimmed;
// none when neither names a directory.
std::optional<std::string> configured_encoder_dir(const std::string& index_dir);

// Opens `generation_dir` (already resolved through `CURRENT`) for search,
// with `index_dir` as its index directory. Opens the encoder
// configured_encoder_dir names (a failure leaves none and the status
// "encoder disabled: {} ({})" with the reason and the directory), pins the
// directory, loads its graph, computes the generation stamp and the surface
// prefix, opens the vector index when "ann.stamp" (exactly 8 bytes) holds
// that stamp, the tier record's dimension is the "ann.bin" header's and its
// stamp is that stamp, and the record's tier is "lexical" with the hashing
// embedder's identity or "learned" with the model "ann.model.bin" it names
// (any failure leaves the hashing embedder and no index), else opens a
// carried "ann.bin" whose tier record names that embedder and whose remap
// loads (one that does not open is left off with a `warm_status` line),
// maps the postings of that stamp (their header checked, the rest left to
// the queries) and reads the tier record's BM25 switch, sets the crossover from
// "ann.calib" (else the node count), and with an encoder maps "ann.dense"
// when "ann.dense.json" names the generation, the encoder's identity, the
// two surfaces, the row count and the encoder's width; "dense.channel" then
// decides whether the dense channel is on.
// The only error is the graph loader's, unchanged. Nothing is read from the
// generation or index directory after it returns. Runs on the caller's
// thread and takes no lock.
Result<std::shared_ptr<const Searcher>> load_search_index(const std::string& generation_dir,
                                                          const std::string& index_dir);

}  // namespace tembic
