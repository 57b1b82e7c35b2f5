/*
 * Runs spilled references through the threaded resolver and checks that the output does not depend
 * on the number of workers. A reader cuts the spill into numbered chunks, workers resolve them
 * into batches, and BatchApplier puts the batches back into sequence before they reach the sink,
 * the evidence, the flows and the totals. SpillFixture supplies the table and the spill, and
 * run_spill drives the whole path; other tests call the reader or the applier alone to pin down
 * chunk sizes, stopping and ordering.
 */
#include "resolve/spill_threads.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/byte_io.h"
#include "fs_fixture.h"
#include "graph/edge_kind.h"
#include "resolve/resolve_fixtures.h"
#include "resolve/spill_records.h"
#include "watchdog.h"

namespace tembic {
namespace {

using testing::TableFixture;

struct RecordingSink : LinkEdgeSink {
  std::vector<ResolvedEdge> edges;
  std::vector<size_t> runs;  // length of each append
  void append_edges(std::span<const ResolvedEdge> e) override {
    edges.insert(edges.end(), e.begin(), e.end());
    runs.push_back(e.size());
  }
};

// Field order and widths must match what the reference decoder reads; one record comes to 41
// bytes. A change to the layout has to be made here as well.
void put_ref(ByteWriter& w, const ReferenceItem& r) {
  w.u64(r.source);
  w.u32(r.name_id);
  w.u32(r.path_id);
  w.u32(r.qualifier_id);
  w.u32(r.span_start);
  w.u32(r.span_end);
  w.u8(r.kind);
  w.u8(r.mode);
  w.u32(r.alias_id);
  w.u32(r.receiver_id);
  w.u8(r.receiver_origin);
  w.u16(r.arguments);
}

// A table with a few definitions and a spill of `n` references cycling
// through resolvable, tied, masked and external names.
struct SpillFixture {
  TableFixture t;
  TempTree tree;
  std::string path;
  std::vector<ArgumentRecord> args;
  std::vector<ArgumentKey> keys;
  std::vector<ParameterRecord> params;

  // A `written` below `n` leaves the file shorter than the count later given to the reader, which
  // imitates a truncated spill.
  explicit SpillFixture(uint64_t n, uint64_t written = UINT64_MAX) {
    t.file("src/a.py");
    t.file("src/b.py");
    t.def("run", "src/a.py", {}, true);
    t.def("tie", "src/a.py", {}, true);
    // A second definition of the same name in another file is what makes "tie" ambiguous.
    t.def("tie", "src/b.py", {}, true);
    t.def("hidden", "src/b.py", "Owner", false);
    t.finalize();
    const char* names[] = {"run", "tie", "hidden", "nowhere"};
    ByteWriter w;
    for (uint64_t i = 0; i < std::min(n, written); ++i) {
      ReferenceItem r = t.ref(names[i % 4], "src/c.py");
      // Fifty sources repeat over the spill, while the span start is unique, so each record can
      // still be told apart.
      r.source = 10 + i % 50;
      r.span_start = static_cast<uint32_t>(i);
      r.span_end = static_cast<uint32_t>(i + 1);
      r.mode = 1;  // may cross files
      put_ref(w, r);
    }
    path = tree.path(".refs.spill");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(w.buffer().data()),
                                                static_cast<std::streamsize>(w.size()));
    // Arguments for the calls at spans 0 and 4 (both `run`).
    for (uint32_t s : {0u, 4u}) args.push_back({std::string("v"), std::nullopt, 10 + s % 50, s, s + 1, 0, 0, false});
    // The index is built from the finished argument list, so later additions to args would not be
    // found through keys.
    keys = argument_key_index(args);
  }

  SpillResolution resolution() const { return {t.in, t.table, nullptr, nullptr, args, keys, params}; }
};

struct SpillRun {
  RecordingSink sink;
  std::vector<EvidenceRecord> evidence;
  std::vector<ArgumentBinding> flows;
  ResolveTallies totals;
  std::optional<Error> spill_error;
  Status<> status = Unit{};
};

// Callers inspect the results as soon as this returns, so start_spill_threads has to finish its
// threads before it comes back. The outputs live in one heap object whose address stays the same
// when the pointer is returned.
std::unique_ptr<SpillRun> run_spill(const SpillFixture& f, uint64_t count, size_t workers) {
  auto run = std::make_unique<SpillRun>();
  auto reader = BufferedFileReader::open(f.path);
  EXPECT_TRUE(reader);
  auto res = f.resolution();
  run->status = start_spill_threads({std::move(*reader), count, workers, res, run->sink, run->evidence, run->flows,
                                     run->totals, run->spill_error});
  return run;
}

TEST(SpillThreads, ReaderCutsChunksOf32768Records) {
  Watchdog dog("spill reader chunks");
  for (uint64_t n : {0ull, 32768ull, 32769ull}) {
    SpillFixture f(n);
    // The reader runs on this same thread and nothing receives until it returns, so a bounded
    // channel could block it on a full queue.
    auto [tx, rx] = unbounded<SpillChunk>();
    auto reader = BufferedFileReader::open(f.path);
    ASSERT_TRUE(reader);
    std::optional<Error> error;
    spill_reader_thread(std::move(tx), *reader, n, error);
    EXPECT_FALSE(error);
    std::vector<SpillChunk> chunks;
    while (auto c = rx.recv()) chunks.push_back(std::move(*c));
    // Rounds up: 32768 records give 65535 / 32768 = 1 chunk, and 32769 give 65536 / 32768 = 2, the
    // second holding a single record.
    const size_t want = n == 0 ? 0 : (n + 32767) / 32768;
    ASSERT_EQ(chunks.size(), want) << n;
    for (size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].sequence, i);
    if (n == 32769) {
      EXPECT_EQ(chunks[0].bytes.size(), 32768u * kRefRecordBytes);
      EXPECT_EQ(chunks[1].bytes.size(), kRefRecordBytes);
    }
  }
}

TEST(SpillThreads, RaisedStopEndsTheReaderBeforeItsNextChunk) {
  Watchdog dog("spill reader stop");
  const uint64_t n = 2 * 32768;
  SpillFixture f(n);
  // With room for one chunk and no receiver, a reader that ignored the stop would block on its
  // second chunk.
  auto [tx, rx] = bounded<SpillChunk>(1);
  auto reader = BufferedFileReader::open(f.path);
  ASSERT_TRUE(reader);
  std::optional<Error> error;
  StopRequest stop;
  stop.raise();
  spill_reader_thread(std::move(tx), *reader, n, error, &stop);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, kInterruptedText);
  EXPECT_FALSE(rx.recv());  // no chunk sent, the channel closed
}

TEST(SpillThreads, SameOutputOnOneAndManyResolvers) {
  Watchdog dog("spill threads");
  // Makes four chunks, the last with only 17 records, so a short batch can finish ahead of the
  // full ones.
  const uint64_t n = 3 * 32768 + 17;
  SpillFixture f(n);
  auto one = run_spill(f, n, 1);
  auto many = run_spill(f, n, 6);
  ASSERT_TRUE(one->status) << one->status.error().message;
  ASSERT_TRUE(many->status);
  EXPECT_FALSE(one->spill_error);
  EXPECT_EQ(one->evidence.size(), n);
  EXPECT_EQ(one->sink.edges, many->sink.edges);
  EXPECT_EQ(one->evidence, many->evidence);
  EXPECT_EQ(one->flows.size(), many->flows.size());
  // Each reference falls into exactly one of the four tallies, so their sum must equal the record
  // count.
  EXPECT_EQ(one->totals.resolved_confident + one->totals.resolved_tie + one->totals.external + one->totals.masked, n);
  EXPECT_EQ(one->totals.resolved_confident, many->totals.resolved_confident);
  EXPECT_EQ(one->totals.external, many->totals.external);
  EXPECT_GT(one->totals.resolved_tie, 0u);
  EXPECT_GT(one->totals.external, 0u);

  // Evidence of the first chunk: resolved first, then unresolved with their outcomes.
  const auto& ev = one->evidence;
  EXPECT_EQ(ev[0].outcome, kOutcomeEdge);
  EXPECT_EQ(ev[0].span_start, 0u);
  // Guards against the loop passing without having met a single external reference.
  bool saw_external = false;
  for (const auto& e : ev) {
    if (e.to == kNoNode) {
      EXPECT_EQ(e.grade, 0);
      EXPECT_EQ(e.candidate_len, 0);
      EXPECT_EQ(e.outcome, e.candidate_count == 0 ? kOutcomeExternal : kOutcomeMasked);
      saw_external |= e.outcome == kOutcomeExternal;
    }
  }
  EXPECT_TRUE(saw_external);
  // The two calls with arguments bind; one data_flows edge per endpoint pair.
  EXPECT_EQ(one->flows.size(), 2u);
  size_t flow_edges = 0;
  // The kind packs the relation into its low byte and the grade above it, hence the mask before
  // comparing.
  for (const auto& e : one->sink.edges) flow_edges += (e.kind & 0xFF) == relation_code(EdgeRelation::DataFlows);
  EXPECT_EQ(flow_edges, 2u);  // sources 10 and 14 differ
}

TEST(SpillThreads, ShortSpillAppliesEarlierChunksThenReportsTheReadError) {
  Watchdog dog("short spill");
  // The file holds 32772 of 32773 records. The first chunk is complete and gets applied; the
  // second lacks one of its five records and is dropped whole, leaving 32768 pieces of evidence.
  // The read error arrives in spill_error while status stays successful.
  const uint64_t count = 32768 + 5;
  SpillFixture f(count, count - 1);
  auto run = run_spill(f, count, 3);
  ASSERT_TRUE(run->status);
  ASSERT_TRUE(run->spill_error);
  EXPECT_EQ(run->spill_error->message, "failed to fill whole buffer");
  EXPECT_EQ(run->evidence.size(), 32768u);

  auto empty = run_spill(SpillFixture(0), 0, 2);
  EXPECT_TRUE(empty->status);
  EXPECT_TRUE(empty->evidence.empty());
  EXPECT_TRUE(empty->sink.edges.empty());
}

// The sequence number is stored in the evidence's `from`, which lets a test see the order in which
// batches were applied.
ResolvedBatch batch(uint64_t seq, std::vector<ResolvedEdge> edges, std::vector<CallBinding> calls = {}) {
  ResolvedBatch b;
  b.sequence = seq;
  b.edges = std::move(edges);
  b.calls = std::move(calls);
  b.counters.resolved_confident = b.edges.size();
  EvidenceRecord e;
  e.from = static_cast<uint32_t>(seq);
  b.evidence.push_back(e);
  return b;
}

TEST(SpillThreads, BatchesApplyInSequenceOrderWithOneDataFlowPerPair) {
  RecordingSink sink;
  std::vector<EvidenceRecord> evidence;
  std::vector<ArgumentBinding> flows;
  ResolveTallies totals;
  BatchApplier applier(sink, evidence, flows, totals);
  auto call = [](uint64_t index) {
    ArgumentBinding b;
    b.position = static_cast<uint16_t>(index);
    // The call belongs to the edge at `index` in its batch and joins node 1 to node 2 with grade
    // 90, the same endpoints as edge c below.
    return CallBinding{index, 1, 2, 90, {b}};
  };
  const ResolvedEdge c{1, 2, 1 | (90 << 8)}, r{3, 4, 2 | (100 << 8)};
  // Batch 1 arrives first and is held back: nothing reaches the sink until batch 0 fills the gap.
  auto applied = applier.accept(batch(1, {r, c}, {call(1)}));
  ASSERT_TRUE(applied);
  EXPECT_EQ(*applied, 0u);
  EXPECT_EQ(applier.pending(), 1u);
  EXPECT_TRUE(sink.edges.empty());
  applied = applier.accept(batch(0, {c, r}, {call(0)}));
  ASSERT_TRUE(applied);
  // Both batches are released at once, two edges each. The added data-flow edge is not part of
  // this number, though the sink receives it as a fifth edge.
  EXPECT_EQ(*applied, 4u);
  EXPECT_EQ(applier.next_sequence(), 2u);
  const ResolvedEdge flow{1, 2, relation_code(EdgeRelation::DataFlows) | (90 << 8)};
  // The data-flow edge follows directly after the call edge that caused it. Batch 1 has a call
  // between the same two nodes, so it adds no second edge, but its binding is still kept, which
  // gives two flows.
  EXPECT_EQ(sink.edges, (std::vector<ResolvedEdge>{c, flow, r, r, c}));
  ASSERT_EQ(evidence.size(), 2u);
  EXPECT_EQ(evidence[0].from, 0u);
  EXPECT_EQ(evidence[1].from, 1u);
  EXPECT_EQ(flows.size(), 2u);
  EXPECT_EQ(totals.resolved_confident, 4u);
  EXPECT_FALSE(applier.accept(batch(0, {})));  // a sequence seen twice
}

}  // namespace
}  // namespace tembic
