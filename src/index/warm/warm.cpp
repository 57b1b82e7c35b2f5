#include "index/warm/warm.h"

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "ann/dense_files.h"
#include "ann/encoder/encoder_model.h"
#include "ann/generation_stamp.h"
#include "ann/index.h"
#include "ann/model_tier_record.h"
#include "ann/postings.h"
#include "ann/warm_commit.h"
#include "ann/warm_set.h"
#include "base/buffered_writer.h"
#include "base/mapped_file.h"
#include "base/parallel.h"
#include "base/phase_trace.h"
#include "base/warm_files.h"
#include "base/safe_fs.h"
#include "index/build_common/stages/heap_release.h"
#include "index/generation/generation.h"
#include "index/generation/index_lock.h"
#include "index/search/ann_remap.h"
#include "index/search/open_index_cache.h"
#include "index/search/searcher.h"
#include "index/search/vector_channel.h"
#include "index/test_hooks.h"
#include "index/warm/node_text.h"
#include "index/warm/warm_dense.h"
#include "index/warm/warm_postings.h"
#include "index/warm/warm_progress.h"
#include "index/warm/warm_vectors.h"
#include "kg/directory_prefix.h"
#include "kg/generation_load.h"

namespace tembic {

namespace {

// A vector tier up to this size is written beside the postings build, its
// rows and graph resident meanwhile; a larger one is written first and let
// go, so a large tree's peak is the larger of the two steps, not their sum.
constexpr uint64_t kBesidePostingsBytes = uint64_t{64} << 20;

uint64_t vector_tier_bytes(const WarmRows& rows, const VectorGraph& graph) {
  return rows.ids.size() * sizeof(uint64_t) + rows.codes.size() + (rows.scales.size() + rows.norms.size()) * sizeof(float) +
         graph.offsets.size() * sizeof(uint64_t) + graph.neighbours.size() * sizeof(uint32_t);
}

std::mutex g_put_in_place_mutex;
WarmPutInPlaceTestHook g_put_in_place_hook;

void call_put_in_place_test_hook() {
  WarmPutInPlaceTestHook hook;
  {
    std::lock_guard<std::mutex> lock(g_put_in_place_mutex);
    hook = g_put_in_place_hook;
  }
  if (hook) hook();
}

// The tier record a warm-up writes beside a token-hashing vector index.
ModelTierRecord lexical_tier_record() {
  ModelTierRecord r;
  r.model_id = "lexical-hash";
  r.dim = kLexicalHashingWidth;
  r.normalization = "l2";
  r.version = 2;
  r.learned = false;
  r.tier = "lexical";
  return r;
}

// Whether `record` describes the index a warm-up writes.
bool names_warm_index(const ModelTierRecord& record) {
  return record.tier == "lexical" && record_names_embedder(record, LexicalHashing{});
}

// Whether every file a warm-up writes is in `gen`, listed by its warm
// record, names `stamp` and is accepted by the reader a search opens it with
// (and, with `encoder`, its dense rows are of that encoder).
bool already_warm(const std::string& gen, uint64_t stamp, uint64_t node_count, const EncoderModel* encoder) {
  // The warm record lists each file in place, of its size and digest.
  const WarmSet set = open_warm_set(gen, stamp);
  if (!set.record || set.record->stamp != stamp) return false;
  for (const WarmFileFacts& file : kWarmFileTable) {
    if (!file.listed || (file.needs_encoder && !encoder)) continue;
    if (set.path(file.name) != path_join(gen, std::string(file.name))) return false;
  }
  if (!read_postings_file(gen, stamp, node_count)) return false;
  if (read_ann_stamp(path_join(gen, "ann.stamp")) != stamp) return false;
  const std::string ann_path = path_join(gen, "ann.bin");
  const auto header = peek_ann_header(ann_path);
  if (!header || header->first != kLexicalHashingWidth || header->second != stamp) return false;
  if (!open_ann_index(ann_path, node_count)) return false;
  if (read_ann_files_stamp(path_join(gen, "ann.files")) != stamp) return false;
  const std::optional<ModelTierRecord> record = read_ann_model_json(gen);
  if (!record || !names_warm_index(*record)) return false;
  const auto calib = read_file_no_follow(path_join(gen, "ann.calib"), 64);
  if (!calib || !read_ann_calib(*calib, stamp, node_count)) return false;
  if (!encoder) return true;
  const auto fill_text = read_file_no_follow(path_join(gen, "ann.dense.json"), kMaxDenseFillRecordBytes);
  const std::optional<DenseFillRecord> fill = fill_text ? parse_dense_fill_record(*fill_text) : std::nullopt;
  if (!fill || fill->stamp != stamp || fill->model_identity != encoder->weights_digest) return false;
  const std::string rows_path = path_join(gen, "ann.dense");
  const auto head = read_file_head32(rows_path, stamp);
  return head && head->first == fill->coverage && head->second == encoder->config.n_embd &&
         map_dense_matrix(rows_path, stamp);
}

// The tier record a warm replaces: the one the warm set lets a search use,
// else the file at its own name whenever it reads as a tier record. A warm
// record that no longer parses or lists it wrongly says nothing about the
// tuning's decisions the tier record holds.
std::optional<ModelTierRecord> tier_record_to_replace(const std::string& gen, uint64_t stamp) {
  if (const std::optional<std::string> listed = open_warm_set(gen, stamp).path("ann.model.json"))
    if (std::optional<ModelTierRecord> record = read_ann_model_json_file(*listed)) return record;
  return read_ann_model_json(gen);
}

// The files made for the generation, each flushed under its temporary name
// until the warm record publishes them all; the temporary files of a warm
// that stops before that are removed.
class PendingFiles {
 public:
  explicit PendingFiles(std::string dir) : dir_(std::move(dir)) {}
  PendingFiles(const PendingFiles&) = delete;
  PendingFiles& operator=(const PendingFiles&) = delete;
  ~PendingFiles() {
    if (published_) return;
    for (const File& f : files_)
      if (!f.temp_name.empty()) (void)remove_file_no_follow(path_join(dir_, f.temp_name));
  }

  Result<BufferedFileWriter*> open(const std::string& name) {
    auto w = BufferedFileWriter::create(path_join(dir_, name));
    if (!w) return fail(std::move(w).error());
    files_.push_back({name, std::make_unique<BufferedFileWriter>(std::move(*w)), {}, 0, 0});
    return files_.back().writer.get();
  }
  Status<> put(const std::string& name, std::span<const uint8_t> bytes) {
    auto w = open(name);
    if (!w) return fail(std::move(w).error());
    return (*w)->write(bytes);
  }
  Status<> put(const std::string& name, std::string_view text) {
    return put(name, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // Flushes the file `writer` writes to stable storage under its temporary
  // name and takes its digest, before the others. Safe beside writes to
  // other files, not beside open().
  Status<> finish(const BufferedFileWriter* writer) {
    for (File& f : files_)
      if (f.writer.get() == writer) return finish(f);
    return fail_msg("finish of a file the warm-up did not open (invariant)");
  }
  // Flushes every file not finished yet, the files side by side: each mostly
  // waits on the disk. The first failure in file order is returned.
  Status<> flush() {
    std::vector<Status<>> done(files_.size(), Unit{});
    par::parallel_for(size_t{0}, files_.size(), [&](size_t i) {
      if (files_[i].writer) done[i] = finish(files_[i]);
    });
    for (Status<>& s : done)
      if (!s) return std::move(s);
    return Unit{};
  }
  // Publishes the flushed files with the record, in the order they were
  // opened, keeping the listed others.
  Status<> publish(uint64_t stamp, std::span<const std::string_view> keep, std::vector<std::string>& done) {
    std::vector<WarmFileToPut> made;
    for (const File& f : files_) {
      if (f.temp_name.empty()) return fail_msg(f.name + " was published unflushed (invariant)");
      made.push_back({f.name, f.temp_name, f.size, f.digest});
    }
    auto s = commit_warm_files(dir_, stamp, made, keep, published_);
    if (published_)
      for (const WarmFileToPut& f : made) done.push_back(f.name);
    return s;
  }

 private:
  struct File {
    std::string name;
    std::unique_ptr<BufferedFileWriter> writer;  // until flushed
    std::string temp_name;                       // once flushed
    uint64_t size = 0;
    unsigned __int128 digest = 0;
  };

  Status<> finish(File& f) {
    if (!f.writer) return Unit{};
    f.size = f.writer->size();
    auto temp = f.writer->finish_unpublished();
    f.writer.reset();
    if (!temp) return fail(std::move(temp).error());
    f.temp_name = temp->substr(temp->rfind('/') + 1);
    const std::optional<unsigned __int128> digest = warm_file_digest(*temp, f.size);
    if (!digest) return fail_msg("cannot read back " + *temp);
    f.digest = *digest;
    return Unit{};
  }

  std::string dir_;
  std::vector<File> files_;
  bool published_ = false;
};

// Whether `path` is a directory, reached through links as a search opens it.
bool is_directory_followed(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status<> stopped(const StopRequest* stop) {
  if (stop_raised(stop)) return fail_msg(kWarmInterruptedText);
  return Unit{};
}

}  // namespace

void set_warm_put_in_place_test_hook(WarmPutInPlaceTestHook hook) {
  std::lock_guard<std::mutex> lock(g_put_in_place_mutex);
  g_put_in_place_hook = std::move(hook);
}

Result<WarmReport> warm_index(const std::string& index_dir, const WarmOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  if (!is_directory_followed(index_dir)) return fail_msg("not an index: " + index_dir + " is not a directory");
  // Held to the end: no commit moves `CURRENT` while the files are made and
  // put in place. A flat index is its own generation, whose pins share the
  // lock's directory: it is warmed unlocked, and the check before the files
  // are published tells a migration that moved it meanwhile.
  std::optional<IndexWriterLock> lock;
  if (!path_eq(current_generation_dir(index_dir), index_dir)) {
    auto held = IndexWriterLock::acquire(index_dir);
    if (!held) return fail(std::move(held).error());
    lock.emplace(std::move(*held));
  }
  const std::string gen = current_generation_dir(index_dir);
  if (lock && path_eq(gen, index_dir)) return fail_msg("not an index: " + index_dir + " lost its generations");
  auto pin = GenerationPin::pin(gen);
  if (!pin) return fail_msg("not an index: " + index_dir + " (" + pin.error().message + ")");
  auto graph = load_generation_graph(gen);
  if (!graph) {
    if (gen == index_dir)
      return fail_msg("not an index: " + index_dir + " has no CURRENT naming a generation and no graph of its own (" +
                      graph.error().message + ")");
    return fail(std::move(graph).error());
  }
  // The warm-up reads nodes alone: the relation graph, the name index and
  // the evidence family are let go at once.
  graph->forward = {};
  graph->reverse = {};
  graph->names.reset();
  graph->evidence = no_evidence();
  const KnowledgeGraph& g = *graph;
  if (g.node_count > UINT32_MAX)
    return fail_msg("the warm-up files number nodes in 32 bits; " + gen + " has " + std::to_string(g.node_count));
  const uint64_t stamp = generation_stamp(g);

  WarmReport report;
  report.generation_dir = gen;
  report.nodes = g.node_count;
  std::unique_ptr<EncoderModel> encoder;
  if (const std::optional<std::string> dir = configured_encoder_dir(index_dir)) {
    auto model = open_encoder_dir(*dir, identify_encoder_weights);
    if (model) encoder = std::move(*model);
    else report.encoder_status = "encoder disabled: " + model.error().message + " (" + *dir + ")";
  }
  if (is_directory_followed(gen)) {
    if (auto s = settle_warm_files(gen); !s) return fail(std::move(s).error());
  }
  if (!options.force && already_warm(gen, stamp, g.node_count, encoder.get())) {
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return report;
  }

  WarmProgress progress;
  PendingFiles pending(gen);
  const std::vector<AnnFileEntry> runs = current_ann_file_table(g);
  const IndexedTree tree = IndexedTree::of_generation(gen);
  phase_trace("warm: start");
  // The vector index is made first, with the least else resident beneath
  // its graph build, the warm-up's largest step: the postings' blocks would
  // leave their threads' heaps resident. "postings.bin" still leads the set.
  auto postings_out = pending.open("postings.bin");
  if (!postings_out) return fail(std::move(postings_out).error());
  std::optional<WarmPostings> made;
  // A large "ann.bin", written but not yet flushed: its flush waits on the
  // disk while the postings are made, once its rows and graph are let go.
  const BufferedFileWriter* ann_to_flush = nullptr;
  {
    const WarmRows rows = surface_rows(g, common_directory_prefix(g), progress);
    phase_trace("warm: surface vectors");
    if (auto s = stopped(options.stop); !s) return fail(std::move(s).error());
    // The graph build reads no node: their pages leave resident memory
    // until the postings read them again.
    for (const Segment& slab : g.slabs) slab.backing.drop_resident();
    for (const SharedBytes& heap : g.heaps) heap.drop_resident();
    const VectorGraph graph_tier = build_warm_graph(rows, progress);
    phase_trace("warm: vector graph");
    report.rows = rows.count();
    report.edges = graph_tier.neighbours.size();
    release_free_heap();
    if (auto s = stopped(options.stop); !s) return fail(std::move(s).error());
    auto out = pending.open("ann.bin");
    if (!out) return fail(std::move(out).error());
    const VamanaContent content{rows.dim,   rows.ids,           rows.codes,           rows.scales,
                                rows.norms, graph_tier.offsets, graph_tier.neighbours, graph_tier.entry_point};
    // One thread writes "ann.bin" and flushes it while the others make the
    // postings: the write is a copy into the kernel that no other thread
    // could share, and the flush waits on the disk. The rows and the graph
    // then stay resident beside the postings, so a large vector tier is
    // written first and let go, and flushed while the postings are made.
    auto write_ann = [&] {
      Status<> s = write_vamana_ann(content, stamp, **out);
      return s ? pending.finish(*out) : s;
    };
    Status<> written = Unit{};
    if (vector_tier_bytes(rows, graph_tier) <= kBesidePostingsBytes) {
      par::parallel_invoke([&] { written = write_ann(); },
                           [&] { made.emplace(build_warm_postings(g, runs, tree, progress)); });
    } else {
      written = write_vamana_ann(content, stamp, **out);
      ann_to_flush = *out;
    }
    if (!written) return fail(std::move(written).error());
    phase_trace("warm: ann.bin written");
  }
  release_free_heap();
  if (auto s = stopped(options.stop); !s) return fail(std::move(s).error());

  {
    if (ann_to_flush != nullptr) {
      Status<> flushed = Unit{};
      par::parallel_invoke([&] { flushed = pending.finish(ann_to_flush); },
                           [&] { made.emplace(build_warm_postings(g, runs, tree, progress)); });
      if (!flushed) return fail(std::move(flushed).error());
    }
    if (!made) made.emplace(build_warm_postings(g, runs, tree, progress));
    phase_trace("warm: postings built");
    const WarmPostings postings = std::move(*made);
    made.reset();
    report.documents = postings.doc_count;
    report.terms = postings.terms.size();
    report.bodies = postings.bodies;
    report.files_unread = postings.files_unread;
    progress.step("writing postings.bin");
    if (auto s = write_postings(postings, stamp, **postings_out); !s) return fail(std::move(s).error());
    phase_trace("warm: postings written");
  }
  release_free_heap();
  if (auto s = pending.put("ann.files", ann_files_bytes(ann_files_entries(runs), stamp)); !s)
    return fail(std::move(s).error());
  // A tier record of this index keeps the tuning's decisions; any other is
  // replaced, keeping only its BM25 switch.
  const std::optional<ModelTierRecord> record = tier_record_to_replace(gen, stamp);
  if (!record && entry_type(path_join(gen, "ann.model.json")) != EntryType::Missing)
    report.notes.push_back(kTierRecordNotKeptText);
  const bool wrote_tier_record = !record || !names_warm_index(*record);
  if (wrote_tier_record) {
    std::optional<Bm25Verdict> verdict;
    if (record && record->bm25) verdict = Bm25Verdict{*record->bm25, "kept from the tier record it replaces"};
    if (auto s = pending.put("ann.model.json", ann_model_json_line(lexical_tier_record(), verdict)); !s)
      return fail(std::move(s).error());
  }
  report.crossover = warm_crossover(report.rows, report.edges);
  if (auto s = pending.put("ann.calib", encode_ann_calib(stamp, report.crossover)); !s)
    return fail(std::move(s).error());
  if (auto s = stopped(options.stop); !s) return fail(std::move(s).error());

  if (encoder) {
    auto out = pending.open("ann.dense");
    if (!out) return fail(std::move(out).error());
    auto fill = write_dense_rows(g, tree, *encoder, stamp, **out, progress);
    if (!fill) return fail(std::move(fill).error());
    report.dense_rows = fill->rows;
    phase_trace("warm: dense rows");
    if (auto s = pending.put("ann.dense.json", dense_fill_record_text(*fill, stamp, encoder->weights_digest)); !s)
      return fail(std::move(s).error());
  }
  // Last: with "ann.stamp" in place a search opens the vector index.
  if (auto s = pending.put("ann.stamp", encode_ann_stamp(stamp)); !s) return fail(std::move(s).error());
  if (auto s = stopped(options.stop); !s) return fail(std::move(s).error());

  progress.step("putting the files in place");
  if (auto s = pending.flush(); !s) return fail(std::move(s).error());
  if (auto s = stopped(options.stop); !s) return fail(std::move(s).error());
  call_put_in_place_test_hook();
  if (!path_eq(current_generation_dir(index_dir), gen))
    return fail_msg("generation " + gen + " is no longer live: nothing written");
  // A tier record or dense rows not made again stay in the set.
  std::vector<std::string_view> keep;
  if (!wrote_tier_record) keep.push_back("ann.model.json");
  if (!encoder) keep.insert(keep.end(), {"ann.dense", "ann.dense.json"});
  if (auto s = pending.publish(stamp, keep, report.files); !s && report.files.empty())
    return fail(std::move(s).error());
  phase_trace("warm: files in place");
  report.written = true;
  drop_open_index_entries(search_index_dir(gen));
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return report;
}

}  // namespace tembic
