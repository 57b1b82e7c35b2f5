/*
 * Saves small sealed graphs in bucketed form and checks the files left on disk and the status of
 * each part of the save. `four_files` gives a graph in the order the buckets require,
 * `bucketed_job` wraps it with its bucket map, and `save_kg_parallel` takes the job and returns
 * one outcome with separate statuses. The tests vary one condition at a time, such as a raised
 * stop, an oversized node id, a blocked cache file or a wrong order, and remove their directories
 * at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "base/atomic_file.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/xxh3.h"
#include "index/full_build/kg_save.h"
#include "kg/generation_load.h"
#include "kg/kg_fixtures.h"
#include "kg/sig_store.h"

namespace tembic {
namespace {

using namespace testing_kg;

// Files must be added in bucket order, here the low four bits of the hash of the path relative to
// /r, not of the full path. Adding them by name could give a graph that the bucketed save refuses.
KnowledgeGraph four_files() {
  std::vector<std::string> rels = {"a.py", "b.py", "c.py", "d.py"};
  std::stable_sort(rels.begin(), rels.end(),
                   [](const auto& x, const auto& y) { return (xxh3_64(x) & 15) < (xxh3_64(y) & 15); });
  GraphWriter w;
  for (const auto& r : rels) add_file(w, "/r/" + r, {"f"});
  // Gives the graph one call edge, so the comparison of edge counts after a reload has something
  // to compare. The signature rows in the tests use the same node ids.
  writer_push_edge(w, 1, 3, make_edge_kind(EdgeRelation::Calls, 100));
  return std::move(*seal_graph(std::move(w)));
}

KgSaveJob bucketed_job(const KnowledgeGraph& g, const std::string& dir) {
  KgSaveJob job;
  job.dir = dir;
  // The job keeps a bare pointer, so the graph must outlive the save.
  job.graph = &g;
  job.plan = BucketSaveRequest{"/r", 4};
  // Dereferenced without a check, so this helper is only for graphs already in bucket order.
  job.map = *bucket_map_for_save(g, job.plan);
  return job;
}

// The signature and value are fixed filler; only the node id differs between rows.
SigRow sig_at(uint64_t node) {
  SigRow r;
  r.signature.fill(7);
  r.node = node;
  r.value = 12;
  return r;
}

TEST(KgSave, BucketedSaveWritesEveryFamilyAndLoads) {
  KnowledgeGraph g = four_files();
  std::string dir = make_temp_dir();
  KgSaveJob job = bucketed_job(g, dir);
  job.sigs = {sig_at(1), sig_at(3)};
  job.reach = std::vector<uint8_t>{1, 2, 3};
  KgSaveOutcome out = save_kg_parallel(std::move(job));
  // `first_error()` returns a status, so a true value means that no part of the save failed.
  ASSERT_TRUE(out.first_error()) << out.first_error().error().message;
  for (const char* f : {"nodes/toc.bin", "edges/toc.bin", "evidence/toc.bin", "usage/toc.bin", "sigs/toc.bin",
                        "names.idx", "graph.bin", "graph.stamp", "dataflow.bin", "reach.bin"})
    EXPECT_EQ(entry_type(path_join(dir, f)), EntryType::Regular) << f;
  auto sigs = open_sigs(dir);
  ASSERT_TRUE(sigs);
  // Loads the generation from disk and compares the counts with the graph in memory, which file
  // existence alone would not prove.
  auto loaded = load_generation(dir);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->node_count, g.node_count);
  EXPECT_EQ(loaded->forward.targets.size(), g.forward.targets.size());
  ASSERT_TRUE(remove_tree_no_follow(dir));
}

// "reach.bin" is published by a rename like every other file: a name left
// in the directory that shares its data with another file (a hard link from
// a carried generation) is replaced, never written through.
TEST(KgSave, RaisedStopEndsEveryBucketedSaverWithoutPublishingAFamily) {
  KnowledgeGraph g = four_files();
  // `prior` is a complete earlier save and `dir` the target. The loop runs once without a prior
  // generation and once with it, so the stop is checked on both routes. Both rounds can share
  // `dir` because neither may publish a family there.
  std::string prior = make_temp_dir(), dir = make_temp_dir();
  KgSaveJob first = bucketed_job(g, prior);
  first.sigs = {sig_at(1)};
  ASSERT_TRUE(save_kg_parallel(std::move(first)).first_error());
  for (const std::optional<std::string>& from : {std::optional<std::string>(), std::optional(prior)}) {
    StopRequest stop;
    stop.raise();
    KgSaveJob job = bucketed_job(g, dir);
    job.sigs = {sig_at(1)};
    job.prior_gen = from;
    job.stop = &stop;
    KgSaveOutcome out = save_kg_parallel(std::move(job));
    for (const Status<>* s : {&out.evidence, &out.sigs, &out.nodes}) {
      ASSERT_FALSE(*s);
      EXPECT_EQ(s->error().message, kInterruptedText);
    }
    // The toc.bin files stand for their families: if one is absent, that family was not published,
    // whatever else the stopped save left behind.
    for (const char* f : {"nodes/toc.bin", "edges/toc.bin", "evidence/toc.bin", "usage/toc.bin", "sigs/toc.bin"})
      EXPECT_EQ(entry_type(path_join(dir, f)), EntryType::Missing) << f;
  }
  for (const auto& d : {prior, dir}) ASSERT_TRUE(remove_tree_no_follow(d));
}

TEST(KgSave, ReachFileReplacesALinkedNameInsteadOfWritingThroughIt) {
  KnowledgeGraph g = four_files();
  std::string dir = make_temp_dir();
  const std::string kept = path_join(dir, "prior-reach.bin");
  ASSERT_TRUE(write_file_atomic(kept, std::string_view("old")));
  // Both names now refer to the same data, so writing into reach.bin in place would also change
  // the prior file. A rename only redirects the one name, and "old" stays readable under the
  // other.
  ASSERT_TRUE(hard_link_no_follow(kept, path_join(dir, "reach.bin")));
  KgSaveJob job = bucketed_job(g, dir);
  job.reach = std::vector<uint8_t>{1, 2, 3};
  KgSaveOutcome out = save_kg_parallel(std::move(job));
  ASSERT_TRUE(out.reach) << out.reach.error().message;
  auto prior = read_file_no_follow(kept, 16);
  auto fresh = read_file_no_follow(path_join(dir, "reach.bin"), 16);
  ASSERT_TRUE(prior && fresh);
  EXPECT_EQ(*prior, "old");
  EXPECT_EQ(*fresh, "\x01\x02\x03");
  auto names = list_dir(dir);
  ASSERT_TRUE(names);
  // The temporary name used for the rename must be gone once the save has succeeded.
  for (const std::string& name : *names) EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
  ASSERT_TRUE(remove_tree_no_follow(dir));
}

TEST(KgSave, SignatureBeyondThirtyTwoBitsFailsOnlyItsOwnOutcome) {
  KnowledgeGraph g = four_files();
  std::string dir = make_temp_dir();
  KgSaveJob job = bucketed_job(g, dir);
  // 1 << 32 is 4294967296, one more than the largest 32-bit id, while the row for node 1 is valid.
  // The one bad row fails the whole signature family, and the other statuses stay good.
  job.sigs = {sig_at(1), sig_at(uint64_t{1} << 32)};
  KgSaveOutcome out = save_kg_parallel(std::move(job));
  ASSERT_FALSE(out.sigs);
  EXPECT_EQ(out.sigs.error().message, "sig row node id exceeds the sealed id space");
  EXPECT_TRUE(out.evidence);
  EXPECT_TRUE(out.dataflow);
  EXPECT_TRUE(out.nodes) << out.nodes.error().message;
  EXPECT_EQ(entry_type(path_join(dir, "sigs/toc.bin")), EntryType::Missing);
  // The overall result still has to report the failure, even though only one part failed.
  EXPECT_EQ(out.first_error().error().message, "sig row node id exceeds the sealed id space");
  ASSERT_TRUE(remove_tree_no_follow(dir));
}

TEST(KgSave, BucketedSaveSucceedsWhenTheGraphCacheCannotBeWritten) {
  KnowledgeGraph g = four_files();
  std::string dir = make_temp_dir();
  // A directory with something in it stands where the file belongs, so renaming a file onto that
  // name fails. The save must still report success, because graph.bin is only a cache of data the
  // families hold.
  ASSERT_TRUE(make_dirs(path_join(dir, "graph.bin/blocker")));  // nothing can be renamed over it
  KgSaveOutcome out = save_kg_parallel(bucketed_job(g, dir));
  ASSERT_TRUE(out.first_error()) << out.first_error().error().message;
  EXPECT_EQ(entry_type(path_join(dir, "graph.bin")), EntryType::Directory);
  EXPECT_EQ(entry_type(path_join(dir, "graph.stamp")), EntryType::Missing);
  // The blocker is removed so that the load can write the cache itself; the graph.stamp checked
  // below is then the load's work, not the save's.
  ASSERT_TRUE(remove_tree_no_follow(path_join(dir, "graph.bin")));
  auto loaded = load_generation(dir);  // the load rebuilds what the save could not cache
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->forward.targets.size(), g.forward.targets.size());
  EXPECT_EQ(entry_type(path_join(dir, "graph.stamp")), EntryType::Regular);
  ASSERT_TRUE(remove_tree_no_follow(dir));
}

TEST(KgSave, BucketedSaveRefusesAGraphOutOfBucketOrder) {
  GraphWriter w;
  std::vector<std::string> rels = {"a.py", "b.py", "c.py", "d.py"};
  // The comparison is reversed to put the buckets in descending order. This relies on the four
  // names not all falling into the same bucket, since a stable sort would then leave a valid
  // order.
  std::stable_sort(rels.begin(), rels.end(),
                   [](const auto& x, const auto& y) { return (xxh3_64(x) & 15) > (xxh3_64(y) & 15); });
  for (const auto& r : rels) add_file(w, "/r/" + r, {"f"});
  KnowledgeGraph g = std::move(*seal_graph(std::move(w)));
  std::string dir = make_temp_dir();
  // Filled in by hand because `bucketed_job` would dereference the refused map.
  KgSaveJob job;
  job.dir = dir;
  job.graph = &g;
  job.plan = BucketSaveRequest{"/r", 4};
  auto map = bucket_map_for_save(g, job.plan);
  ASSERT_FALSE(map);
  // Handed to the save anyway (without its map), the node store refuses it.
  KgSaveOutcome out = save_kg_parallel(std::move(job));
  ASSERT_FALSE(out.nodes);
  EXPECT_EQ(out.nodes.error().message, "graph is not sealed in bucket-major canonical order \u2014 bucketed save refused");
  ASSERT_TRUE(remove_tree_no_follow(dir));
}

}  // namespace
}  // namespace tembic
