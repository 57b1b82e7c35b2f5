#include "index/incremental/frame/compose_frame.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "base/atomic_file.h"
#include "base/generation_layout.h"
#include "base/safe_fs.h"
#include "file_times.h"
#include "git_child.h"
#include "index/driver/build_driver.h"
#include "index/generation/generation.h"
#include "index/rebuild_harness.h"
#include "ingest/pipeline/extract_file.h"
#include "ingest/products/product_writer.h"
#include "kg/generation_carry.h"
#include "kg/generation_load.h"
#include "outline/compile_rules.h"
#include "phase_lines.h"
#include "scoped_env.h"
#include "watchdog.h"

namespace tembic {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr const char* kNote = "test compose: the stores carried, the pack rewritten";

std::string module_text(int i, std::string_view body) {
  return "def f" + std::to_string(i) + "(x):\n    return " + std::string(body) + "\n";
}

// A copy of the record stored for `path`, or none.
std::optional<std::vector<uint8_t>> stored(const ProductPack& pack, const std::string& path) {
  auto bytes = pack_product_bytes(pack, path);
  if (!bytes) return std::nullopt;
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

// The messages of the phase lines written while `run` runs that begin with
// `prefix`.
std::vector<std::string> traced(std::string_view prefix, const std::function<void()>& run) {
  return traced_phase_messages(run, {prefix});
}

// A tree of small Python files written an hour ago, committed to a git
// repository and built once; its live generation and manifest.
struct GitIndex {
  TempTree dirs;
  std::string src = dirs / "tree", out = dirs / "index", home = dirs / "home";
  std::string gen;
  Manifest prior;
  int64_t prior_mtime = 0;
  CompiledRules rules;

  bool git(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-C", src, "-c", "user.name=t", "-c", "user.email=t@example.invalid", "-c",
                               "commit.gpgsign=false"});
    auto r = run_git(args, home);
    return r && r->exit_code == 0;
  }

  // False (skipped) without git.
  bool build(int files) {
    if (!git_on_path()) return false;
    dirs.mkdir("tree");
    dirs.mkdir("home");
    const int64_t old = hour_ago_ns();
    for (int i = 0; i < files; ++i) {
      const std::string p = path_join(src, "m" + std::to_string(i) + ".py");
      EXPECT_TRUE(write_file_atomic(p, module_text(i, "x")));
      EXPECT_TRUE(set_mtime(p, old));
    }
    if (!git({"init", "-q"}) || !git({"add", "-A"}) || !git({"commit", "-q", "-m", "tree"})) return false;
    auto built = run_build(src, out);
    EXPECT_TRUE(built) << built.error().message;
    if (!built) return false;
    gen = current_generation_dir(out);
    auto m = read_manifest(path_join(gen, "manifest.bin"));
    EXPECT_TRUE(m);
    if (!m) return false;
    prior = *m;
    prior_mtime = mtime_of(path_join(gen, "manifest.bin"));
    auto compiled = compile_rules({}, {}, std::nullopt);
    EXPECT_TRUE(compiled);
    rules = std::move(*compiled);
    return true;
  }

  // The scan after the first `n` files got a new body (one byte longer) a
  // second after the prior manifest was written.
  Manifest edited(size_t n) const {
    Manifest scan = prior;
    for (size_t i = 0; i < n && i < scan.entries.size(); ++i) {
      ManifestEntry& e = scan.entries[i];
      const std::string text = module_text(static_cast<int>(i), "x + 1");
      EXPECT_TRUE(write_file_atomic(e.path, text));
      e.size = text.size();
      e.mtime = prior_mtime + kSecond;
      EXPECT_TRUE(set_mtime(e.path, e.mtime));
    }
    return scan;
  }

  // Every file back to its first text and time.
  void reset_tree() const {
    for (const ManifestEntry& e : prior.entries) {
      const std::string name = e.path.substr(e.path.rfind('/') + 2);
      ASSERT_TRUE(write_file_atomic(e.path, module_text(std::stoi(name), "x")));
      ASSERT_TRUE(set_mtime(e.path, e.mtime));
    }
  }

  BuildEnding run(const FastPath& path, const Manifest& scan, int64_t reference,
                  std::optional<bool> cochange_unchanged = std::nullopt,
                  std::function<std::shared_ptr<const ProductPack>()> prior_products = {}) const {
    ComposeInputs in{&scan, &prior, src, reference};
    in.cochange_unchanged = cochange_unchanged;
    in.prior_products = std::move(prior_products);
    return run_compose_frame(path, out, gen, in, rules);
  }

  std::vector<std::string> staging_dirs() const {
    std::vector<std::string> found;
    auto names = list_dir(path_join(out, "gen"));
    if (names)
      for (const std::string& n : *names)
        if (n.starts_with(".staging-")) found.push_back(n);
    return found;
  }
};

// A surgery that carries the five store families and the top-level stores
// of the prior generation into the staging directory unchanged.
Result<SurgeryTally> carry_stores(const std::string& stage, const std::string& prior) {
  for (const TopLevelFile& f : kTopLevelFiles) {
    const std::string name(f.name);
    const bool carried = f.bucketed_carry == StampCarry::Linked || f.bucketed_carry == StampCarry::LinkedIfPresent;
    if (!carried || entry_type(path_join(prior, name)) != EntryType::Regular) continue;
    if (auto r = hard_link_or_copy(path_join(prior, name), path_join(stage, name)); !r) return fail(std::move(r).error());
  }
  std::vector<CarriedFamily> families;
  for (const GenerationFamily& f : kGenerationFamilies) {
    if (!f.store) continue;
    const GenerationFamily* family = &f;
    families.emplace_back(std::string(f.name), [family](std::string_view rel) { return is_family_file(*family, rel); });
  }
  if (auto st = carry_generation_files(prior, stage, families); !st) return fail(std::move(st).error());
  return SurgeryTally{};
}

// A test path: takes every file, keeps each fresh record by path, and runs
// `surgery`.
struct TestPath {
  std::map<std::string, std::vector<uint8_t>> fresh;
  size_t files_seen = 0;
  bool admit = true;
  bool take = true;
  std::function<Result<SurgeryTally>(const std::string&, const std::string&)> surgery = carry_stores;

  FastPath path() {
    FastPath p;
    p.name = "test";
    p.note = kNote;
    p.admit = [this](std::span<const ManifestEntry* const>) { return admit; };
    p.per_file = [this](const EditedFile& f, const ProductPack&) {
      ++files_seen;
      fresh[f.entry->path] = f.fresh;
      return take;
    };
    p.surgery = [this](const std::string& stage, const std::string& prior) { return surgery(stage, prior); };
    return p;
  }
};

// The prior graph needs a bucketed node store's table of contents and a
// generation that loads.
TEST(ComposeFrame, PriorGraphOfBucketedGenerationsThatLoad) {
  struct Case {
    const char* name;
    const char* format;
    std::function<void(const std::string& gen)> damage;
    bool loads;
  } cases[] = {
      {"bucketed", nullptr, [](const std::string&) {}, true},
      {"flat", "flat", [](const std::string&) {}, false},
      {"unreadable nodes/toc.bin", nullptr,
       [](const std::string& gen) {
         ASSERT_TRUE(write_file_atomic(path_join(gen, "nodes/toc.bin"), std::string_view("TNTC")));
       },
       false},
      {"a node slab that fails its digest", nullptr,
       [](const std::string& gen) {
         const std::string slab = path_join(gen, "nodes/0000.tseg");
         auto text = read_file_no_follow(slab, 1 << 30);
         ASSERT_TRUE(text);
         std::string bytes = *text;
         bytes.back() ^= 1;
         ASSERT_TRUE(write_file_atomic(slab, bytes));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv format("TEMBIC_FORMAT", c.format);
    TempTree src, out;
    for (int i = 0; i < 3; ++i) put_old(src / ("m" + std::to_string(i) + ".py"), module_text(i, "x"));
    auto built = run_build(src.root(), out.root());
    ASSERT_TRUE(built) << built.error().message;
    const std::string gen = current_generation_dir(out.root());
    c.damage(gen);
    std::optional<PriorGraph> prior = load_graph_with_toc(gen);
    ASSERT_EQ(prior.has_value(), c.loads);
    if (!prior) continue;
    EXPECT_EQ(prior->graph.node_count, built->nodes);
    ASSERT_TRUE(prior->bucket_map);
    EXPECT_EQ(prior->bucket_map->total_rows(), built->nodes);
    EXPECT_EQ(prior->bucket_map->files().size(), 3u);
  }
}

// Each case declines (with its trace line or none), before any edited file
// reaches the path's per-file step unless the step itself refuses, and
// leaves the index directory as it was.
TEST(ComposeFrame, DeclineTable) {
  GitIndex ix;
  if (!ix.build(5)) GTEST_SKIP() << "git missing";
  struct Case {
    std::string name;
    std::function<Manifest()> scan;
    std::function<void()> restore = [] {};
    std::string trace;  // the one expected line, or empty
    const char* format = nullptr;
    int64_t reference_shift = 0;  // the reference time: 0 for the prior manifest's, else racy file + shift
    bool admit = true, take = true;
    size_t files_seen = 0;
  };
  std::vector<Case> cases;
  cases.push_back({"flat layout", [&] { return ix.edited(1); }, [] {}, "", "flat"});
  for (const char* table :
       {"nodes/toc.bin", "evidence/toc.bin", "edges/toc.bin", "usage/toc.bin", "sigs/toc.bin", "products/toc.bin"}) {
    const std::string at = path_join(ix.gen, table), aside = ix.dirs / "aside.bin";
    auto put_back = [at, aside] {
      (void)remove_file_no_follow(at);
      ASSERT_EQ(std::rename(aside.c_str(), at.c_str()), 0);
    };
    cases.push_back({std::string(table) + " missing",
                     [&ix, at, aside] {
                       EXPECT_EQ(std::rename(at.c_str(), aside.c_str()), 0);
                       return ix.edited(1);
                     },
                     put_back});
    cases.push_back({std::string(table) + " a symbolic link",
                     [&ix, at, aside] {
                       EXPECT_EQ(std::rename(at.c_str(), aside.c_str()), 0);
                       EXPECT_EQ(::symlink(aside.c_str(), at.c_str()), 0);
                       return ix.edited(1);
                     },
                     put_back});
  }
  cases.push_back({"a file added", [&] {
                     Manifest s = ix.edited(1);
                     s.entries.push_back(ManifestEntry{path_join(ix.src, "zz.py"), 9, ix.prior_mtime});
                     return s;
                   }});
  cases.push_back({"a file removed", [&] {
                     Manifest s = ix.edited(1);
                     s.entries.pop_back();
                     return s;
                   }});
  cases.push_back({"a file renamed", [&] {
                     Manifest s = ix.edited(1);
                     s.entries[2].path += "x";
                     return s;
                   }});
  cases.push_back({"no edited file", [&] { return ix.prior; }});
  // m3.py keeps its size and time but not its bytes, 1,999,999,999 ns from
  // the prior manifest's time.
  const ManifestEntry racy = ix.prior.entries[3];
  Case changed_racy{"a racy file whose bytes changed", [&] {
                      EXPECT_TRUE(write_file_atomic(racy.path, module_text(9, "x")));
                      EXPECT_TRUE(set_mtime(racy.path, racy.mtime));
                      return ix.edited(1);
                    }};
  changed_racy.reference_shift = 1'999'999'999;
  cases.push_back(changed_racy);
  Case limit{"the path's limit", [&] { return ix.edited(2); }};
  limit.admit = false;
  cases.push_back(limit);
  const std::string first = ix.prior.entries[0].path;
  Case gone{"an edited file that cannot be read", [&] {
              Manifest s = ix.edited(1);
              EXPECT_TRUE(remove_file_no_follow(first));
              return s;
            }};
  cases.push_back(gone);
  Case refused{"the per-file step refuses", [&] { return ix.edited(2); }};
  refused.take = false;
  refused.files_seen = 1;
  cases.push_back(refused);
  // Last: the commit stays in the repository.
  Case moved{"co-change inputs moved", [&] {
               EXPECT_TRUE(ix.git({"commit", "-q", "--allow-empty", "-m", "later"}));
               return ix.edited(1);
             }};
  moved.trace = "test: ineligible (co-change inputs moved)";
  cases.push_back(moved);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedEnv> format;
    if (c.format) format.emplace("TEMBIC_FORMAT", c.format);
    const Manifest scan = c.scan();
    const auto before = rebuild::snapshot_generation(ix.out);
    TestPath test;
    test.admit = c.admit;
    test.take = c.take;
    const int64_t reference = c.reference_shift ? racy.mtime + c.reference_shift : ix.prior_mtime;
    BuildEnding outcome;
    auto lines = traced("test: ", [&] { outcome = ix.run(test.path(), scan, reference); });
    EXPECT_EQ(outcome.kind, BuildEnding::Kind::Declined) << outcome.error.message;
    EXPECT_EQ(lines, c.trace.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.trace});
    EXPECT_EQ(test.files_seen, c.files_seen);
    EXPECT_EQ(rebuild::snapshot_generation(ix.out), before);
    EXPECT_EQ(current_generation_dir(ix.out), ix.gen);
    EXPECT_TRUE(ix.staging_dirs().empty());
    c.restore();
    ix.reset_tree();
  }
}

// The driver's answer on the co-change inputs, when it gives one, is the
// one the gate uses: "moved" declines with the path's line though git would
// say otherwise, and "unchanged" lets the path commit after a later commit.
TEST(ComposeFrame, AGivenCochangeAnswerStandsInForAskingGit) {
  GitIndex ix;
  if (!ix.build(3)) GTEST_SKIP() << "git missing";
  const Manifest scan = ix.edited(1);
  struct Case {
    const char* name;
    bool commit_first;
    bool given;
    BuildEnding::Kind kind;
    std::vector<std::string> trace;
  } cases[] = {
      {"moved, inputs unchanged", false, false, BuildEnding::Kind::Declined,
       {"test: ineligible (co-change inputs moved)"}},
      {"unchanged, inputs moved", true, true, BuildEnding::Kind::Committed, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.commit_first) {
      ASSERT_TRUE(ix.git({"commit", "-q", "--allow-empty", "-m", "later"}));
    }
    TestPath test;
    BuildEnding outcome;
    auto lines = traced("test: ", [&] { outcome = ix.run(test.path(), scan, ix.prior_mtime, c.given); });
    EXPECT_EQ(outcome.kind, c.kind) << outcome.error.message;
    EXPECT_EQ(lines, c.trace);
  }
}

// The driver's shared prior pack, when it gives one, is the pack the frame
// reads and publishes over, for the racy files too: none declines though
// the generation's own pack would open.
TEST(ComposeFrame, AGivenPriorPackStandsInForOpeningOne) {
  GitIndex ix;
  if (!ix.build(3)) GTEST_SKIP() << "git missing";
  const ManifestEntry racy = ix.prior.entries[2];
  const Manifest scan = ix.edited(1);
  struct Case {
    const char* name;
    bool give_pack;
    int64_t reference;  // racy.mtime + 1: the unedited m2.py is re-hashed
    BuildEnding::Kind kind;
  } cases[] = {
      {"no pack", false, ix.prior_mtime, BuildEnding::Kind::Declined},
      {"no pack, a racy file", false, racy.mtime + 1, BuildEnding::Kind::Declined},
      {"the pack, a racy file", true, racy.mtime + 1, BuildEnding::Kind::Committed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    auto given = [&]() -> std::shared_ptr<const ProductPack> {
      ++asked;
      return c.give_pack ? open_products(ix.gen, ix.src) : nullptr;
    };
    TestPath test;
    BuildEnding outcome = ix.run(test.path(), scan, c.reference, std::nullopt, given);
    EXPECT_EQ(outcome.kind, c.kind) << outcome.error.message;
    EXPECT_GE(asked, 1);
    EXPECT_TRUE(ix.staging_dirs().empty());
  }
}

// The racy window ends one nanosecond short of two seconds: at 1,999,999,999
// ns a file whose bytes changed is re-hashed and declines the path; at
// 2,000,000,000 ns it is trusted by size and time and the path commits.
TEST(ComposeFrame, RacyWindowEndsAtTwoSeconds) {
  GitIndex ix;
  if (!ix.build(3)) GTEST_SKIP() << "git missing";
  const ManifestEntry racy = ix.prior.entries[2];
  ASSERT_TRUE(write_file_atomic(racy.path, module_text(7, "x")));  // the same size
  ASSERT_TRUE(set_mtime(racy.path, racy.mtime));
  const Manifest scan = ix.edited(1);
  for (int64_t distance : {int64_t{1'999'999'999}, int64_t{2'000'000'000}}) {
    TestPath test;
    BuildEnding outcome = ix.run(test.path(), scan, racy.mtime + distance);
    EXPECT_EQ(outcome.kind, distance < 2 * kSecond ? BuildEnding::Kind::Declined : BuildEnding::Kind::Committed)
        << distance << " " << outcome.error.message;
  }
}

// A committing path: the report of the frame's table, a live generation with
// the fresh products of the edited files and the prior products of the
// others, the scan's manifest, and the prior generation untouched.
TEST(ComposeFrame, CommitReportsTheFramesTableAndPublishesTheFreshProducts) {
  GitIndex ix;
  if (!ix.build(6)) GTEST_SKIP() << "git missing";
  const Manifest scan = ix.edited(2);
  const auto prior_files = rebuild::snapshot_generation(ix.gen);
  auto prior_pack = open_products(ix.gen, ix.src);
  ASSERT_TRUE(prior_pack);
  for (bool respanned : {true, false}) {
    SCOPED_TRACE(respanned);
    TestPath test;
    test.surgery = [](const std::string& stage, const std::string& prior) -> Result<SurgeryTally> {
      auto carried = carry_stores(stage, prior);
      if (!carried) return carried;
      return SurgeryTally{1, 7, 3, 2, 1};
    };
    FastPath path = test.path();
    path.respanned = respanned;
    BuildEnding outcome = ix.run(path, scan, ix.prior_mtime);
    ASSERT_EQ(outcome.kind, BuildEnding::Kind::Committed) << outcome.error.message;
    const BuildReport& r = outcome.report;
    EXPECT_TRUE(r.texts.empty());
    const std::array<std::string, 3> notes{kNote, kNote, kNote};
    EXPECT_EQ(r.pass_notes, notes);
    EXPECT_EQ(r.cache_mode, "fast-stat");
    EXPECT_EQ(r.indexed, 3u);  // two edited files and one the surgery re-resolved
    EXPECT_EQ(r.skipped, 3u);
    const std::string now = current_generation_dir(ix.out);
    ASSERT_NE(now, ix.gen);
    EXPECT_EQ(r.nodes, *current_node_count(now));
    EXPECT_GT(r.nodes, 0u);
    EXPECT_EQ((std::array<uint64_t, 4>{r.resolved, r.ambiguous, r.external, r.masked}),
              (std::array<uint64_t, 4>{7, 3, 2, 1}));
    EXPECT_FALSE(r.reused);
    EXPECT_EQ(r.respanned, respanned);
    EXPECT_EQ(render_build_report_line(r),
              "parsed 3 files (3 replayed from cache) \u2192 " + std::to_string(r.nodes) +
                  " nodes; refs: 7 resolved, 3 ambiguous, 2 external, 1 masked");

    auto pack = open_products(now, ix.src);
    ASSERT_TRUE(pack);
    ASSERT_EQ(test.fresh.size(), 2u);
    for (const ManifestEntry& e : scan.entries) {
      auto bytes = stored(*pack, e.path);
      ASSERT_TRUE(bytes) << e.path;
      auto fresh = test.fresh.find(e.path);
      if (fresh != test.fresh.end()) {
        auto product = extract_file(ix.rules, e.path, *read_file_no_follow(e.path, 1 << 20));
        ASSERT_TRUE(product);
        product->file_size = e.size;
        product->modified_ns = e.mtime;
        std::vector<uint8_t> expected;
        ASSERT_TRUE(encode_product(*product, expected));
        EXPECT_EQ(fresh->second, expected) << e.path;
        EXPECT_EQ(*bytes, expected) << e.path;
      } else {
        EXPECT_EQ(bytes, stored(*prior_pack, e.path)) << e.path;
      }
    }
    auto manifest = read_manifest(path_join(now, "manifest.bin"));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(*manifest, scan);
    EXPECT_EQ(rebuild::snapshot_generation(ix.gen), prior_files);
    EXPECT_TRUE(ix.staging_dirs().empty());
  }
}

// True once `path` is a regular file, polling a bounded number of times.
bool appears(const std::string& path) {
  for (int i = 0; i < 30'000; ++i) {
    if (entry_type(path) == EntryType::Regular) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A surgery refusal is traced with its reason, its staging directory is
// removed, with the products the writer published there beside the surgery,
// and the path declines; the driver then builds the edit (a new body
// expression only moves spans, so through the respan path).
TEST(ComposeFrame, SurgeryRefusalFallsBackAndTheFullBuildFollows) {
  Watchdog dog("surgery refusal beside the pack writer", std::chrono::seconds(300));
  GitIndex ix;
  if (!ix.build(3)) GTEST_SKIP() << "git missing";
  const Manifest scan = ix.edited(1);
  std::string seen_stage;
  bool pack_beside = false;
  TestPath test;
  test.surgery = [&](const std::string& stage, const std::string&) -> Result<SurgeryTally> {
    seen_stage = stage;
    pack_beside = appears(path_join(stage, "products/toc.bin"));
    EXPECT_TRUE(write_file_atomic(path_join(stage, "reach.bin"), std::string_view("partial")));
    return fail_msg("slab 0003.tseg does not hold its file's rows");
  };
  const auto before = rebuild::snapshot_generation(ix.out);
  BuildEnding outcome;
  auto lines = traced("test: ", [&] { outcome = ix.run(test.path(), scan, ix.prior_mtime); });
  EXPECT_EQ(outcome.kind, BuildEnding::Kind::Declined);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "test: fell back to the full pipeline: slab 0003.tseg does not hold its file's rows"}));
  ASSERT_FALSE(seen_stage.empty());
  EXPECT_TRUE(pack_beside);
  EXPECT_EQ(entry_type(seen_stage), EntryType::Missing);
  EXPECT_TRUE(ix.staging_dirs().empty());
  EXPECT_EQ(rebuild::snapshot_generation(ix.out), before);

  auto built = run_build(ix.src, ix.out);
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(rebuild::ending_of(*built), rebuild::Ending::Respan);
  EXPECT_EQ(built->indexed, 1u);
  EXPECT_EQ(built->skipped, 2u);
  EXPECT_NE(current_generation_dir(ix.out), ix.gen);
  EXPECT_TRUE(load_generation(current_generation_dir(ix.out)));
}

// A surgery's refusal and its failure of the file system stay apart: the
// refusal is traced and declines, so the next ending follows; the I/O error
// (here of the carry, whose family directory is taken by a file) fails the
// path with that error, untraced. Neither leaves a staging directory or
// moves the live generation.
TEST(ComposeFrame, SurgeryRefusalDeclinesAndItsIoErrorFails) {
  GitIndex ix;
  if (!ix.build(3)) GTEST_SKIP() << "git missing";
  const Manifest scan = ix.edited(1);
  struct Case {
    const char* name;
    std::function<Result<SurgeryTally>(const std::string& stage, const std::string& prior)> surgery;
    BuildEnding::Kind kind;
    std::function<std::string(const std::string& stage)> message;  // the decline's reason or the error
  } cases[] = {
      {"a refusal",
       [](const std::string& stage, const std::string& prior) -> Result<SurgeryTally> {
         if (auto carried = carry_stores(stage, prior); !carried) return carried;
         return fail_msg("slab 0001.tseg does not hold its file's rows");
       },
       BuildEnding::Kind::Declined, [](const std::string&) { return "slab 0001.tseg does not hold its file's rows"; }},
      {"an I/O error",
       [](const std::string& stage, const std::string& prior) -> Result<SurgeryTally> {
         EXPECT_TRUE(write_file_atomic(path_join(stage, "nodes"), std::string_view("in the way")));
         return carry_stores(stage, prior);
       },
       BuildEnding::Kind::Failed,
       [](const std::string& stage) { return "cannot create directory " + stage + "/nodes: not a directory"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = rebuild::snapshot_generation(ix.out);
    std::string seen_stage;
    TestPath test;
    test.surgery = [&](const std::string& stage, const std::string& prior) {
      seen_stage = stage;
      return c.surgery(stage, prior);
    };
    BuildEnding outcome;
    auto lines = traced("test: ", [&] { outcome = ix.run(test.path(), scan, ix.prior_mtime); });
    ASSERT_EQ(outcome.kind, c.kind) << outcome.error.message;
    const std::string message = c.message(seen_stage);
    if (c.kind == BuildEnding::Kind::Declined) {
      EXPECT_EQ(outcome.reason, message);
      EXPECT_EQ(lines, std::vector<std::string>{"test: fell back to the full pipeline: " + message});
    } else {
      EXPECT_EQ(outcome.error.message, message);
      EXPECT_TRUE(outcome.error.io);
      EXPECT_TRUE(lines.empty());
    }
    EXPECT_EQ(entry_type(seen_stage), EntryType::Missing);
    EXPECT_TRUE(ix.staging_dirs().empty());
    EXPECT_EQ(current_generation_dir(ix.out), ix.gen);
    EXPECT_EQ(rebuild::snapshot_generation(ix.out), before);
  }
}

// More edited files than the pack link's queue holds: the pack is written
// while they are sent, so the path commits with every fresh product in the
// new pack. The writer runs beside the surgery: a staging directory that
// vanishes under it fails the path (the writer's error) without blocking
// either side, a surgery refusal is reported before the writer's failure,
// and neither leaves a staging directory or moves the live generation.
TEST(ComposeFrame, ElevenHundredEditedFilesPassThePackQueue) {
  Watchdog dog("compose frame over 1,100 edited files", std::chrono::seconds(300));
  GitIndex ix;
  if (!ix.build(1100)) GTEST_SKIP() << "git missing";
  const Manifest scan = ix.edited(1100);
  struct Case {
    const char* name;
    std::string refusal;  // the surgery's, after it removed the staging directory; empty: it succeeds
  } cases[] = {
      {"the staging directory vanishes under the writer", ""},
      {"and the surgery refuses", "slab 0001.tseg does not hold its file's rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPath test;
    test.surgery = [&](const std::string& stage, const std::string&) -> Result<SurgeryTally> {
      if (auto st = remove_tree_no_follow(stage); !st) return fail(std::move(st).error());
      if (!c.refusal.empty()) return fail_msg(c.refusal);
      return SurgeryTally{};
    };
    BuildEnding outcome;
    auto lines = traced("test: ", [&] { outcome = ix.run(test.path(), scan, ix.prior_mtime); });
    if (c.refusal.empty()) {
      EXPECT_EQ(outcome.kind, BuildEnding::Kind::Failed);
      EXPECT_FALSE(outcome.error.message.empty());
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(outcome.kind, BuildEnding::Kind::Declined) << outcome.error.message;
      EXPECT_EQ(lines, std::vector<std::string>{"test: fell back to the full pipeline: " + c.refusal});
    }
    EXPECT_EQ(current_generation_dir(ix.out), ix.gen);
    EXPECT_TRUE(ix.staging_dirs().empty());
  }
  TestPath test;
  BuildEnding outcome = ix.run(test.path(), scan, ix.prior_mtime);
  ASSERT_EQ(outcome.kind, BuildEnding::Kind::Committed) << outcome.error.message;
  EXPECT_EQ(outcome.report.indexed, 1100u);
  EXPECT_EQ(outcome.report.skipped, 0u);
  auto pack = open_products(current_generation_dir(ix.out), ix.src);
  ASSERT_TRUE(pack);
  ASSERT_EQ(test.fresh.size(), 1100u);
  size_t fresh = 0;
  for (const auto& [path, bytes] : test.fresh) fresh += stored(*pack, path) == bytes;
  EXPECT_EQ(fresh, 1100u);
}

}  // namespace
}  // namespace tembic
