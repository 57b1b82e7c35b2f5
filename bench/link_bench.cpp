// Linking benchmarks on a large real Rust tree (TEMBIC_BENCH_TREE, see
// rust_corpus.h):
// - token signing (MB/s of source) of every function of the tree;
// - similarity pairing of 1M signatures: the tree's real signatures, copied
//   with random byte changes up to 1M rows, 2% of them pushed into three hot
//   band buckets (skewed, oversized buckets), on 1 to N pool threads;
// - the whole link stage over the tree's written graph with its references
//   replicated to at least 1M spilled records (spill files written by the
//   pipeline's own spill writer), on 1 to N resolver threads, with peak RSS.
// Run with TEMBIC_PHASE_TRACE=1 for the link stage's per-phase lines.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <tbb/task_arena.h>

#include <random>
#include <thread>

#include "base/safe_fs.h"
#include "index/build_common/stages/link_stage.h"
#include "ingest/pipeline/pending_rows.h"
#include "resolve/similarity.h"
#include "ingest/refs/token_signature.h"
#include "language/grammar_digest.h"
#include "rust_corpus.h"

namespace tembic {
namespace {

namespace fs = std::filesystem;

// Times three stages on data taken from one Rust tree: token signing, similarity pairing of
// signatures, and linking of spilled references. Signing runs over trees parsed beforehand,
// pairing starts from the rows that signing yields, and linking reads a graph and references from
// bench::corpus(). Each input is built on first use behind a function-local static, before the
// timed loop starts, and is reused by later runs. The link stage takes its input by move, so each
// iteration gets a new copy of the spill files while timing is paused. Peak RSS is the high-water
// mark of the whole process, so a figure also covers whatever ran earlier.
double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Records functions in pre-order, so an outer function comes before the ones nested in it. Nodes
// more than 400 levels down are skipped, which bounds the recursion on deeply nested source.
void function_spans(TSNode n, std::vector<SignatureSpan>& out, int depth) {
  if (depth > 400) return;
  if (std::string_view(ts_node_type(n)) == "function_item") {
    // The third value is the list size before the push, so spans are numbered 0, 1, 2 in visiting
    // order.
    out.push_back({ts_node_start_byte(n), ts_node_end_byte(n), static_cast<uint32_t>(out.size())});
  }
  for (uint32_t i = 0; i < ts_node_named_child_count(n); ++i) function_spans(ts_node_named_child(n, i), out, depth + 1);
}

// roots[i] and spans[i] describe the same file, and bytes counts only files that parsed.
struct ParsedTree {
  std::vector<ParsedRoot> roots;
  std::vector<std::vector<SignatureSpan>> spans;
  uint64_t bytes = 0;
};

const ParsedTree& parsed_tree() {
  static const ParsedTree* t = [] {
    auto* t = new ParsedTree;
    const char* env = std::getenv("TEMBIC_BENCH_TREE");
    fs::path root = env ? env : "/work/cache/bench-inputs/k1-rust/vendor";
    std::vector<fs::path> files;
    std::error_code ec;
    // An error from opening or advancing the iterator ends the listing, and the files found up to
    // then are still used.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file() && it->path().extension() == ".rs" && it->file_size() <= 512 * 1024) {
        files.push_back(it->path());
      }
    }
    // Directory iteration has no fixed order. Sorting gives the same tree the same file indices on
    // every run, and sign_all builds node ids from those indices.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      auto parsed = parse_source(bench::read_file(f), QzLang::builtin(SupportLang::Rust));
      if (!parsed.ok()) continue;
      t->bytes += parsed->source.size();
      std::vector<SignatureSpan> spans;
      // The spans and the byte count must be taken before the parsed root is moved into roots
      // below.
      function_spans(parsed->root_node(), spans, 0);
      t->spans.push_back(std::move(spans));
      t->roots.push_back(std::move(*parsed));
    }
    return t;
  }();
  return *t;
}

std::vector<SigRow> sign_all(const ParsedTree& t) {
  const uint64_t seed = grammar_digest(QzLang::builtin(SupportLang::Rust));
  std::vector<SigRow> rows;
  for (size_t i = 0; i < t.roots.size(); ++i) {
    // One signer serves one file, and all of them share the seed derived from the Rust grammar.
    TokenSigner signer = signer_init(t.spans[i], seed);
    sign_tree(signer, t.roots[i].root_node(), t.roots[i].source);
    for (const auto& s : signer_finish(std::move(signer))) {
      SigRow r;
      r.signature = s.signature;
      // Packs the file index above the low 20 bits and the row into them: file 3, row 5 gives 3 *
      // 1048576 + 5 = 3145733. Ids stay distinct while rows are below 1048576.
      r.node = (uint64_t{i} << 20) | s.row;
      r.value = s.shingles;
      rows.push_back(r);
    }
  }
  return rows;
}

void BM_SignTokens(benchmark::State& state) {
  const ParsedTree& t = parsed_tree();
  size_t signed_defs = 0;
  for (auto _ : state) signed_defs = sign_all(t).size();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(t.bytes));
  state.counters["files"] = static_cast<double>(t.roots.size());
  state.counters["signed"] = static_cast<double>(signed_defs);
}

const std::vector<SigRow>& million_rows() {
  static const std::vector<SigRow> rows = [] {
    const std::vector<SigRow> real = sign_all(parsed_tree());
    std::mt19937_64 rng(23);
    std::vector<SigRow> out;
    const size_t n = 1'000'000;
    out.reserve(n);
    // The first real.size() rows keep their real signatures, and later ones wrap round to copies.
    // The fixed generator seed makes the data repeatable.
    for (size_t i = 0; i < n; ++i) {
      SigRow r = real[i % real.size()];
      // Copies would otherwise share the node id of their original, so each row is renumbered.
      r.node = i;
      if (i >= real.size()) {
        // Draws 0 to 23 byte writes. A position can come up twice or receive its old value, so
        // fewer bytes may really change.
        const int flips = static_cast<int>(rng() % 24);
        for (int f = 0; f < flips; ++f) r.signature[rng() % 64] = static_cast<uint8_t>(rng());
      }
      // One row in 50 is about 20,000 of the million, or roughly 6,700 for each of the three
      // values.
      if (rng() % 50 == 0) {  // the skew: three hot buckets of band 0
        const uint32_t hot = 0xABCD0000u + static_cast<uint32_t>(rng() % 3);
        std::memcpy(r.signature.data(), &hot, 4);
      }
      out.push_back(r);
    }
    return out;
  }();
  return rows;
}

void BM_PairSimilar1M(benchmark::State& state) {
  const auto& rows = million_rows();
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  PairingResult r;
  for (auto _ : state) {
    // Running inside the arena caps the parallelism of pair_similar at the benchmark argument.
    arena.execute([&] { r = pair_similar(rows); });
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows.size()));
  state.counters["kept"] = static_cast<double>(r.kept);
  state.counters["oversized"] = static_cast<double>(r.oversized_buckets);
  state.counters["ceiling"] = r.note && r.note->find("ceiling") != std::string::npos;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// The tree's written graph behind the link stage's seam; appended edges are
// dropped between runs.
class CorpusGraph : public LinkGraph {
 public:
  // Keeps a reference only, so the corpus must outlive the graph.
  explicit CorpusGraph(const bench::Corpus& c) : c_(c) {}
  uint64_t node_count() const override { return c_.node_count(); }
  std::span<const uint32_t> edge_sources() const override { return c_.edge_sources(); }
  std::span<const uint32_t> edge_targets() const override { return c_.edge_targets(); }
  std::span<const uint16_t> edge_kinds() const override { return c_.edge_kinds(); }
  uint8_t node_kind(uint64_t row) const override { return c_.node_kind(row); }
  std::optional<LinkNodeView> node_view(uint64_t row) const override { return c_.node_view(row); }
  // New edges go to this separate list, and the edge spans above keep showing the corpus as it was
  // written.
  void append_edges(std::span<const ResolvedEdge> e) override { appended.insert(appended.end(), e.begin(), e.end()); }
  Status<> seal() override { return Unit{}; }
  std::vector<ResolvedEdge> appended;

 private:
  const bench::Corpus& c_;
};

struct SpillMaster {
  std::string dir;
  LinkInput input;
  LinkSpillSet spills;
  // Follows writer order, with the reference spill at index 0. fresh_spills relies on that order.
  std::vector<std::string> names;  // file names of the six spills
};

// Only the first call builds the spills, using the interner it was given. The ids in the files
// belong to that interner, so linking must use the same one.
const SpillMaster& spill_master(ShardedInterner& interner) {
  static SpillMaster* m = [&] {
    const bench::Corpus& c = bench::corpus();
    auto* m = new SpillMaster;
    const char* scratch = std::getenv("TEMBIC_BENCH_SCRATCH");
    m->dir = std::string(scratch ? scratch : "/tmp") + "/tembic-link-bench-" + std::to_string(::getpid());
    (void)make_dirs(m->dir + "/master");
    auto set = SpillSet::create(m->dir + "/master/.refs.spill");
    // Rounds up: 300,000 references need 4 repetitions and give 1,200,000 records.
    const size_t reps = (1'000'000 + c.refs.size() - 1) / c.refs.size();
    auto id = [&](const std::string& t) -> uint32_t { return t.empty() ? 0 : *interner.intern_name(t); };
    for (size_t rep = 0; rep < reps; ++rep) {
      PendingRows rows;
      for (const auto& r : c.refs) {
        RefRow row;
        row.owner = r.source_row;
        row.pos1 = r.start;
        row.pos2 = r.end;
        row.name_id = id(r.name);
        row.second_text_id = id(r.qualifier);
        row.fourth_text_id = id(r.receiver);
        row.path_id = id(c.paths[c.nodes[r.source_row].path_index]);
        row.kind = r.kind;
        row.flag = r.mode;
        row.tag = r.origin;
        rows.refs.push_back(row);
      }
      (void)write_pending_rows(*set, std::move(rows), 0);
    }
    // Writers are closed before the record count is read and before any file is copied.
    for (auto& w : set->writers) (void)w.close();
    add_side_references(m->input, set->refs().side_list());
    m->input.spilled = set->writers[0].records();
    for (auto& w : set->writers) m->names.push_back(fs::path(w.path()).filename().string());
    return m;
  }();
  return *m;
}

// Copies the master spills to `run/` and returns the input pointing there.
std::pair<LinkInput, LinkSpillSet> fresh_spills(const SpillMaster& m) {
  const std::string run = m.dir + "/run";
  (void)make_dirs(run);
  for (const auto& n : m.names) {
    fs::copy_file(m.dir + "/master/" + n, run + "/" + n, fs::copy_options::overwrite_existing);
  }
  LinkInput in = m.input;
  in.refs_spill = run + "/" + m.names[0];
  LinkSpillSet s;
  // The order must match names[1] to names[5].
  SpillEntry* entries[] = {&s.args, &s.params, &s.rets, &s.sigs, &s.reqs};
  for (size_t i = 0; i < 5; ++i) *entries[i] = {run + "/" + m.names[i + 1], 0, 0};
  return {std::move(in), std::move(s)};
}

void BM_LinkStage(benchmark::State& state) {
  static ShardedInterner* interner = new ShardedInterner;
  const SpillMaster& m = spill_master(*interner);
  CorpusGraph graph(bench::corpus());
  LinkOptions options;
  options.workers = static_cast<size_t>(state.range(0));
  ResolveTallies counters;
  for (auto _ : state) {
    // Copying the spills and clearing the old edges stay outside the measured time.
    state.PauseTiming();
    auto [input, spills] = fresh_spills(m);
    graph.appended.clear();
    state.ResumeTiming();
    auto out = link_stage(*interner, graph, std::move(input), std::move(spills), std::nullopt, options);
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      break;
    }
    counters = out->counters;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(m.input.spilled));
  state.counters["refs"] = static_cast<double>(m.input.spilled);
  state.counters["nodes"] = static_cast<double>(bench::corpus().nodes.size());
  state.counters["edges_added"] = static_cast<double>(graph.appended.size());
  state.counters["confident"] = static_cast<double>(counters.resolved_confident);
  state.counters["external"] = static_cast<double>(counters.external);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
const int kMaxThreads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

BENCHMARK(BM_SignTokens)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PairSimilar1M)->Arg(1)->Arg(4)->Arg(kMaxThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LinkStage)->Arg(1)->Arg(2)->Arg(4)->Arg(kMaxThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tembic

BENCHMARK_MAIN();
