// Products pack: publishing 100k files in the flat and the bucketed layout
// (fresh, and after a build that changed one file, where the bucketed layout
// carries unchanged buckets by hard link), opening a pack of 1M entries
// (time and heap memory), and lookup latency.
//
// Paths and product bytes come from real source files: every file of the
// dependency cache (TEMBIC_BENCH_TREE, by default ~/.cache/tembic-deps/src),
// repeated under "copyN/" prefixes up to the wanted count; a file's product
// stands in as its first 2 KiB (products are opaque to the pack).
// Scratch space is TEMBIC_BENCH_SCRATCH, by default /tmp.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "base/atomic_file.h"
#include "base/byte_io.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "ingest/products/products_pack.h"
#include "ingest/products/products_pack_writer.h"

namespace tembic {
namespace {

namespace fs = std::filesystem;

// One file of the bench tree: its path relative to the root, and at most its first 2048 bytes.
struct SourceFile {
  std::string rel;
  std::string product;
};

// Walks the tree on the first call and keeps the list for the rest of the process, so both path_of
// and make_plan index the same files. Files that cannot be read are left out, and an iteration
// error ends the walk with what was found so far.
const std::vector<SourceFile>& real_files() {
  static const std::vector<SourceFile> files = [] {
    std::vector<SourceFile> out;
    std::string root;
    if (const char* t = std::getenv("TEMBIC_BENCH_TREE")) root = t;
    else root = std::string(std::getenv("HOME") ? std::getenv("HOME") : "/root") + "/.cache/tembic-deps/src";
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      auto text = read_file_no_follow(it->path().string(), 1ull << 30);
      if (!text) continue;
      // The minimum matters for short files: resizing to a flat 2048 would pad them with zero
      // bytes.
      text->resize(std::min<size_t>(text->size(), 2048));
      out.push_back({fs::relative(it->path(), root).string(), std::move(*text)});
    }
    // Directory iteration has no specified order; sorting makes an index name the same path on
    // every run over the same tree.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.rel < b.rel; });
    return out;
  }();
  return files;
}

// Only a prefix for the stored paths: the bench creates nothing under it. path_of, the bucketed
// writer and open_products have to be given the same root.
const std::string kRoot = "/bench/tree";

// Maps an index to a distinct path by cycling through the real files. With 30000 files, index
// 65000 gives copy2 and file 5000. The list must not be empty, as its size is the divisor; main
// checks that before any benchmark runs.
std::string path_of(size_t i) {
  const auto& files = real_files();
  return kRoot + "/copy" + std::to_string(i / files.size()) + "/" + files[i % files.size()].rel;
}

// Every directory handed out by scratch, kept so that main can remove them after the benchmarks,
// the cached million-entry generations included.
std::vector<std::string>& scratch_dirs() {
  static std::vector<std::string> dirs;
  return dirs;
}

// The process id keeps concurrent runs apart. Within one run a name can come back, as BM_Publish
// asks for "publish" for each of its cases, so a directory left under that name is removed first.
std::string scratch(const std::string& name) {
  const char* s = std::getenv("TEMBIC_BENCH_SCRATCH");
  std::string dir = path_join(s ? s : "/tmp", "tembic-pack-bench-" + std::to_string(::getpid()) + "-" + name);
  if (entry_type(dir) == EntryType::Directory) (void)remove_tree_no_follow(dir);
  (void)make_dirs(dir);
  scratch_dirs().push_back(dir);
  return dir;
}

// Spools the products of files `[0, n)` whose index is in `fresh` (all when
// `all_fresh`); every other file is planned as reused.
std::vector<PackPlanEntry> make_plan(const std::string& spool, size_t n, bool all_fresh,
                                     const std::vector<size_t>& fresh, const std::string& product_suffix = {}) {
  const auto& files = real_files();
  ByteWriter w;
  w.reserve(1 << 20);
  // Spool layout: these four bytes and a u32, then for each fresh file the path length, the path,
  // the product length and the product.
  w.bytes(std::string_view("TPPK"));
  w.u32(2);
  std::vector<PackPlanEntry> plan;
  plan.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string path = path_of(i);
    bool is_fresh = all_fresh || std::find(fresh.begin(), fresh.end(), i) != fresh.end();
    if (!is_fresh) {
      // A reused file puts nothing in the spool; its bytes have to come from the previous pack in
      // the writer's context.
      plan.push_back({std::move(path), std::nullopt});
      continue;
    }
    std::string product = files[i % files.size()].product + product_suffix;
    w.u32(static_cast<uint32_t>(path.size()));
    w.bytes(path);
    w.u32(static_cast<uint32_t>(product.size()));
    // The offset is read after the product's length is written and before its bytes, so it points
    // at the product itself. For a first record with a 20-byte path that is 8 + 4 + 20 + 4 = 36.
    plan.push_back({std::move(path), SpooledProduct{w.size(), static_cast<uint32_t>(product.size())}});
    w.bytes(product);
  }
  auto bytes = w.take();
  (void)write_file_atomic(spool, std::span<const uint8_t>(bytes));
  return plan;
}

Status<> publish(bool bucketed, const PackWriterContext& ctx, std::vector<PackPlanEntry> plan,
                 const std::string& spool) {
  return bucketed ? write_bucketed_pack(ctx, std::move(plan), spool, kRoot)
                  : write_flat_pack(ctx, std::move(plan), spool);
}

// Arguments: files, layout (0 flat, 1 bucketed), previous pack (0 none: a
// fresh build; 1 with one changed file).
void BM_Publish(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const bool bucketed = state.range(1) == 1;
  const bool with_previous = state.range(2) == 1;
  std::string base = scratch("publish");
  std::shared_ptr<const ProductPack> prev;
  if (with_previous) {
    std::string g0 = path_join(base, "g0");
    (void)make_dirs(g0);
    // The plan is an argument, so make_plan has written the spool before publish starts to read
    // it.
    auto s = publish(bucketed, {g0, nullptr}, make_plan(path_join(g0, "spool"), n, true, {}), path_join(g0, "spool"));
    if (!s) state.SkipWithError(s.error().message.c_str());
    prev = open_products(g0, kRoot);
    if (!prev) state.SkipWithError("previous pack does not open");
    for (size_t i = 0; i < n; ++i) (void)pack_find_entry(*prev, path_of(i));  // digests checked once, as a build does
  }
  int round = 0;
  uint64_t linked = 0, buckets = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string name = "g";
    name += std::to_string(++round);
    std::string out = path_join(base, name);
    (void)make_dirs(out);
    std::string spool = path_join(out, "spool");
    // In the carry case only the middle file is fresh (index 50000 of 100000), and the ".2" suffix
    // makes its product differ from the one in g0. Every round builds on g0, not on the round
    // before, so the rounds do equal work.
    auto plan = with_previous ? make_plan(spool, n, false, {n / 2}, ".2") : make_plan(spool, n, true, {});
    state.ResumeTiming();
    auto s = publish(bucketed, {out, prev}, std::move(plan), spool);
    state.PauseTiming();
    if (!s) state.SkipWithError(s.error().message.c_str());
    if (bucketed) {
      auto names = list_dir(path_join(out, "products"));
      for (const auto& name : names ? *names : std::vector<std::string>{}) {
        if (name == "toc.bin") continue;
        struct stat st;
        ++buckets;
        // A link count above one means the bucket file is shared with another directory entry.
        // This has to be read before the round's output is removed.
        if (::lstat(path_join(path_join(out, "products"), name).c_str(), &st) == 0 && st.st_nlink > 1) ++linked;
      }
    }
    (void)remove_tree_no_follow(out);
    state.ResumeTiming();
  }
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
  // A percentage over all rounds: 255 linked of 256 buckets reports 99.6. The lower bound of 1
  // avoids a division by zero when no bucket was listed.
  if (bucketed) state.counters["linked_buckets"] = static_cast<double>(linked) / std::max<uint64_t>(1, buckets) * 100;
  // Lets go of the previous pack before the directory it was opened from is deleted.
  prev.reset();
  (void)remove_tree_no_follow(base);
}
BENCHMARK(BM_Publish)
    ->ArgNames({"files", "bucketed", "carry"})
    ->Args({100000, 0, 0})
    ->Args({100000, 1, 0})
    ->Args({100000, 0, 1})
    ->Args({100000, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// Heap bytes in use (the mappings of pack files are not counted).
uint64_t heap_in_use() {
  // glibc serves large blocks by mmap and counts them apart from the arenas, so both fields are
  // needed.
  struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A generation with 1M small entries in the given layout, written once.
const std::string& million_generation(bool bucketed) {
  // One slot per layout; an empty string means not yet written. BM_OpenMillion and BM_Lookup share
  // the result.
  static std::string dirs[2];
  std::string& dir = dirs[bucketed ? 1 : 0];
  if (!dir.empty()) return dir;
  dir = scratch(bucketed ? "million-bucketed" : "million-flat");
  const size_t n = 1000000;
  ByteWriter w;
  w.reserve(1 << 20);
  w.bytes(std::string_view("TPPK"));
  w.u32(2);
  std::vector<PackPlanEntry> plan;
  plan.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string path = path_of(i);
    // The index makes each product different; sizes run from 57 bytes (one digit) to 62 (six
    // digits).
    std::string product = "product " + std::to_string(i) + std::string(48, 'p');
    w.u32(static_cast<uint32_t>(path.size()));
    w.bytes(path);
    w.u32(static_cast<uint32_t>(product.size()));
    plan.push_back({std::move(path), SpooledProduct{w.size(), static_cast<uint32_t>(product.size())}});
    w.bytes(product);
  }
  auto bytes = w.take();
  std::string spool = path_join(dir, "spool");
  (void)write_file_atomic(spool, std::span<const uint8_t>(bytes));
  (void)publish(bucketed, {dir, nullptr}, std::move(plan), spool);
  return dir;
}

void BM_OpenMillion(benchmark::State& state) {
  const bool bucketed = state.range(0) == 1;
  // Called ahead of the loop, so writing the generation is not part of the measured time.
  const std::string& dir = million_generation(bucketed);
  uint64_t grown = 0;
  size_t entries = 0;
  for (auto _ : state) {
    uint64_t before = heap_in_use();
    auto pack = open_products(dir, kRoot);
    // Read while the pack is still alive. Each iteration overwrites the value, so the counter
    // reports the last open.
    grown = heap_in_use() - before;
    if (!pack) state.SkipWithError("pack does not open");
    else entries = pack->map_entries().size() + pack->overflow_entries().size();
    benchmark::DoNotOptimize(pack);
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["heap_MiB"] = static_cast<double>(grown) / (1 << 20);
}
BENCHMARK(BM_OpenMillion)->ArgName("bucketed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Lookup(benchmark::State& state) {
  const bool bucketed = state.range(0) == 1;
  auto pack = open_products(million_generation(bucketed), kRoot);
  if (!pack) {
    state.SkipWithError("pack does not open");
    return;
  }
  std::vector<std::string> paths;
  // The fixed seed gives both layouts the same sequence of paths.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 4096; ++i) paths.push_back(path_of(rng() % 1000000));
  for (const auto& p : paths) (void)pack_product_bytes(*pack, p);  // bucket digests checked, pages warm
  size_t i = 0, found = 0;
  for (auto _ : state) {
    // The mask wraps the index over the 4096 paths, which works because that count is a power of
    // two.
    auto b = pack_product_bytes(*pack, paths[i++ & 4095]);
    found += b.has_value();
    benchmark::DoNotOptimize(b);
  }
  // Every path was drawn from the stored million, so each iteration must count one hit; otherwise
  // the time would include misses.
  if (found != static_cast<size_t>(state.iterations())) state.SkipWithError("a stored path was not found");
}
BENCHMARK(BM_Lookup)->ArgName("bucketed")->Arg(0)->Arg(1);

}  // namespace
}  // namespace tembic

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (tembic::real_files().empty()) {
    std::fprintf(stderr, "no source files found (set TEMBIC_BENCH_TREE)\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Some of these are gone already, since BM_Publish removes its own directory; the result is
  // ignored.
  for (const auto& dir : tembic::scratch_dirs()) (void)tembic::remove_tree_no_follow(dir);
  return 0;
}
