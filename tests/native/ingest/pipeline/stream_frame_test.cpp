/*
 * Drives run_stream_frame with small policies whose output can be worked out by hand, and checks
 * that nodes, spill and counts stay the same for the worker counts and budgets tried. A file's
 * work fills a writer and rows whose ids count from that writer's own start; merge joins two
 * writers and returns a base, and append_rows and write_rows add bases until an id is the node's
 * index in the main writer. Errors and exceptions are raised in the work, in merge, in write_rows
 * and in new_main_writer, and must come back as the stream's result without a hang. StreamBudget
 * is also tested alone, with threads.
 */
#include "ingest/pipeline/stream_frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/mapped_file.h"
#include "fs_fixture.h"
#include "ingest/pipeline/pending_rows.h"
#include "watchdog.h"

namespace tembic {
namespace {

// A stand-in for the graph writer and product application: a writer is a
// list of node texts, rows name nodes by id, the spill is a list of lines.
struct FakePolicy {
  struct Writer {
    std::vector<std::string> nodes;
    // Lets a test tell from the result which form ran: true after the threaded form, false after
    // the serial one.
    bool streaming = false;
  };
  using Rows = std::vector<std::pair<uint64_t, std::string>>;
  struct Scratch {
    uint64_t files = 0;
  };
  using Work = std::function<Result<FileOutcome>(const ManifestEntry&, Writer&, Rows&)>;

  // Runs on the worker threads, possibly several at once, so a test's work should change nothing
  // but its arguments.
  Work work;
  std::string fail_main;
  std::string fail_spill_with;  // a write_rows error for rows holding this text
  std::vector<std::string> spill;
  std::atomic<int> write_calls{0};
  bool finished = false;

  Writer new_file_writer() { return {}; }
  Result<Writer> new_main_writer(bool streaming) {
    if (!fail_main.empty()) return fail_msg(fail_main);
    Writer w;
    w.streaming = streaming;
    return w;
  }
  Result<FileOutcome> process_file(const ManifestEntry& e, Scratch& scratch, Writer& w, Rows& rows) {
    ++scratch.files;
    return work(e, w, rows);
  }
  // The base is the size of `into` before the append: with 3 nodes already there, local id 0
  // becomes 3. The nodes are copied, so `from` keeps them until recycle.
  uint64_t merge(Writer& into, Writer& from) {
    for (const auto& n : from.nodes) {
      // Looked for before anything is appended, so the throw leaves `into` as it was.
      if (n == "boom-merge") throw std::runtime_error("merge exploded");
    }
    uint64_t base = into.nodes.size();
    into.nodes.insert(into.nodes.end(), from.nodes.begin(), from.nodes.end());
    return base;
  }
  // Nodes left behind here would be merged a second time with whatever is built next in this
  // writer.
  void recycle(Writer& w) { w.nodes.clear(); }
  void append_rows(Rows& into, Rows&& from, uint64_t base) {
    for (auto& [id, text] : from) into.emplace_back(id + base, std::move(text));
  }
  // Goes on storing rows after a match and reports just the first one, so the error names the
  // earliest matching row of the batch.
  Status<> write_rows(Rows&& rows, uint64_t base) {
    ++write_calls;
    std::optional<Error> err;
    for (auto& [id, text] : rows) {
      if (!fail_spill_with.empty() && text.find(fail_spill_with) != std::string::npos && !err) {
        err = Error{"spill write failed at " + text};
      }
      spill.push_back(std::to_string(id + base) + ":" + text);
    }
    if (err) return fail(std::move(*err));
    return Unit{};
  }
  Status<> finish_main(Writer&) {
    finished = true;
    return Unit{};
  }
};

// File i makes i % 4 nodes (none every 7th file, which is then Nothing),
// each with one row; every 3rd file counts as reused. A small spin mixes
// the order in which workers finish.
Result<FileOutcome> default_work(const ManifestEntry& e, FakePolicy::Writer& w, FakePolicy::Rows& rows) {
  uint64_t i = std::stoull(e.path.substr(1));
  if (i % 7 == 0) return FileOutcome::Nothing;
  std::atomic<uint64_t> spin{0};
  // The number of rounds jumps about from file to file: 1919 for f1, 838 for f2, 2757 for f3.
  while (spin.fetch_add(1, std::memory_order_relaxed) < (i * 7919) % 3000) {
  }
  // One to four nodes: f5 gives 5 % 4 + 1 = 2, named f5#0 and f5#1.
  uint64_t count = i % 4 + 1;
  for (uint64_t j = 0; j < count; ++j) {
    // The id is the index the node is about to get, so the row has to be added before the node.
    rows.emplace_back(w.nodes.size(), "ref " + e.path + "#" + std::to_string(j));
    w.nodes.push_back(e.path + "#" + std::to_string(j));
  }
  return i % 3 == 0 ? FileOutcome::Reused : FileOutcome::Fresh;
}

// Sizes run from 0 to size_mod - 1 and start again, so files take different shares of the budget.
std::vector<ManifestEntry> items(uint64_t n, uint64_t size_mod = 50) {
  std::vector<ManifestEntry> out;
  for (uint64_t i = 0; i < n; ++i) out.push_back({"f" + std::to_string(i), i % size_mod, 0});
  return out;
}

struct StreamRun {
  // Starts as an error, so a run that never stored its result cannot pass for a success.
  Result<StreamFrameOutcome<FakePolicy::Writer>> result = fail_msg("not run");
  std::vector<std::string> spill;
};

// Runs one stream with a shard cap of 64 and a policy made for this call. `setup` changes the
// policy in place because its atomic member rules out copying, and the spill is copied out because
// the policy dies on return.
StreamRun run(const std::vector<ManifestEntry>& list, uint64_t workers, uint64_t budget,
        FakePolicy::Work work = default_work, std::function<void(FakePolicy&)> setup = {}) {
  FakePolicy p;
  p.work = std::move(work);
  if (setup) setup(p);
  StreamRun r;
  r.result = run_stream_frame(p, std::span<const ManifestEntry>(list), StreamConfig{workers, 64, budget});
  r.spill = p.spill;
  if (r.result.ok()) {
    // finish_main belongs to the threaded form; the serial form must not call it.
    EXPECT_EQ(p.finished, !shard_layout(list.size(), workers, 64).serial);
  }
  return r;
}

TEST(StreamFrame, SameOutputWithAnyWorkerCount) {
  Watchdog dog("stream determinism");
  auto list = items(1000);
  // The expected order: every file's nodes, file after file.
  std::vector<std::string> want_nodes;
  uint64_t fresh = 0, reused = 0;
  for (const auto& e : list) {
    FakePolicy::Writer w;
    FakePolicy::Rows rows;
    auto o = default_work(e, w, rows);
    want_nodes.insert(want_nodes.end(), w.nodes.begin(), w.nodes.end());
    // Files with the outcome Nothing, such as f0 and f7, enter neither count.
    fresh += *o == FileOutcome::Fresh;
    reused += *o == FileOutcome::Reused;
  }
  StreamRun one = run(list, 1, 200);
  ASSERT_TRUE(one.result.ok()) << one.result.error().message;
  EXPECT_EQ(one.result->main.nodes, want_nodes);
  EXPECT_TRUE(one.result->main.streaming);
  EXPECT_EQ(one.result->extracted, fresh);
  EXPECT_EQ(one.result->reused, reused);
  EXPECT_LE(one.result->peak_budget, 200u);
  EXPECT_GT(one.result->peak_budget, 0u);
  // Each row names its own node in the main writer.
  for (const auto& line : one.spill) {
    uint64_t id = std::stoull(line.substr(0, line.find(':')));
    // Skips the colon and the four characters of "ref ". Files f0 to f4 make 0 + 2 + 3 + 4 + 1 =
    // 10 nodes, so the line "10:ref f5#0" must lead to node 10, named f5#0.
    EXPECT_EQ(line.substr(line.find(':') + 5), want_nodes.at(id));
  }
  for (uint64_t workers : {2u, 8u, 13u}) {
    // With a budget of 1 each file costs all of it, so one is admitted at a time; 1 << 30 is far
    // above the list's total of about 24,500 bytes and makes no worker wait.
    for (uint64_t budget : {uint64_t{1}, uint64_t{200}, uint64_t{1} << 30}) {
      StreamRun other = run(list, workers, budget);
      ASSERT_TRUE(other.result.ok()) << other.result.error().message;
      EXPECT_EQ(other.result->main.nodes, one.result->main.nodes) << workers << " workers";
      EXPECT_EQ(other.spill, one.spill) << workers << " workers";
      EXPECT_EQ(other.result->extracted, fresh);
      EXPECT_EQ(other.result->reused, reused);
      EXPECT_LE(other.result->peak_budget, budget);
    }
  }
}

TEST(StreamFrame, SerialFormForFewFiles) {
  auto list = items(16);
  StreamRun serial = run(list, 1, 10);
  ASSERT_TRUE(serial.result.ok());
  EXPECT_FALSE(serial.result->main.streaming);
  // The serial form reserves nothing, so the peak stays 0 although a budget was given.
  EXPECT_EQ(serial.result->peak_budget, 0u);
  StreamRun empty = run({}, 4, 10);
  ASSERT_TRUE(empty.result.ok());
  EXPECT_TRUE(empty.result->main.nodes.empty());
  EXPECT_TRUE(empty.spill.empty());
  // 17 files with one worker take the threaded form and give the same output.
  auto seventeen = items(17);
  StreamRun threaded = run(seventeen, 1, 10);
  ASSERT_TRUE(threaded.result.ok());
  EXPECT_TRUE(threaded.result->main.streaming);
  auto first16 = run(items(16), 1, 10);
  // f16 adds a single node (16 % 4 + 1) behind those of the first 16 files, so the serial output
  // must be a prefix of the threaded one.
  EXPECT_EQ(std::vector<std::string>(threaded.result->main.nodes.begin(),
                                     threaded.result->main.nodes.begin() + first16.result->main.nodes.size()),
            first16.result->main.nodes);
}

TEST(StreamFrame, FileLargerThanTheBudgetIsAdmittedAlone) {
  Watchdog dog("oversized files");
  auto list = items(200, 1);
  // Each file is charged 1000, the whole budget, instead of its 1,048,576 bytes. An exact peak of
  // 1000 then shows that files got in and never two together.
  for (auto& e : list) e.size = 1 << 20;
  StreamRun r = run(list, 4, 1000);
  ASSERT_TRUE(r.result.ok());
  EXPECT_EQ(r.result->peak_budget, 1000u);
}

// An error in file `bad` of many: that error comes back, with no hang, even
// when admission is waiting for budget held by pieces that can never merge.
TEST(StreamFrame, InjectedErrorIsReturnedWithoutHanging) {
  Watchdog dog("injected error");
  auto list = items(3000);
  // The bad file is at the start, inside and at the end of the list, as the work still waiting
  // when the error comes differs each time.
  for (uint64_t workers : {1u, 3u, 8u}) {
    for (uint64_t bad : {0u, 17u, 1500u, 2999u}) {
      auto work = [bad](const ManifestEntry& e, FakePolicy::Writer& w, FakePolicy::Rows& rows) -> Result<FileOutcome> {
        if (e.path == "f" + std::to_string(bad)) {
          // Late, so that later files of its shard fill the budget first.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return fail_msg("cannot read " + e.path);
        }
        return default_work(e, w, rows);
      };
      StreamRun r = run(list, workers, 120, work);
      ASSERT_FALSE(r.result.ok()) << workers << " workers, bad " << bad;
      EXPECT_EQ(r.result.error().message, "cannot read f" + std::to_string(bad));
    }
  }
  StreamRun serial = run(items(10), 1, 120, [](const ManifestEntry& e, auto& w, auto& rows) -> Result<FileOutcome> {
    if (e.path == "f4") return fail_msg("serial failure");
    return default_work(e, w, rows);
  });
  ASSERT_FALSE(serial.result.ok());
  EXPECT_EQ(serial.result.error().message, "serial failure");
}

TEST(StreamFrame, DyingWorkReturnsItsBudgetAndFailsTheStream) {
  Watchdog dog("dying worker");
  auto list = items(2000);
  for (uint64_t workers : {1u, 6u}) {
    StreamRun r = run(list, workers, 60, [](const ManifestEntry& e, auto& w, auto& rows) -> Result<FileOutcome> {
      // f1234 costs 34 of the 60 bytes. If that share were lost, 26 would remain, too little for
      // the files of 27 to 49 bytes.
      if (e.path == "f1234") throw std::runtime_error("boom");
      return default_work(e, w, rows);
    });
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.error().message, "stream worker panicked: boom");
  }
}

TEST(StreamFrame, DyingCommitterIsReportedWithoutHanging) {
  Watchdog dog("dying committer");
  auto list = items(2000);
  StreamRun r = run(list, 4, 60, [](const ManifestEntry& e, auto& w, auto& rows) -> Result<FileOutcome> {
    // The work succeeds here; the node's name makes merge throw later, which is why the message
    // blames the committer and not a worker.
    if (e.path == "f999") {
      w.nodes.push_back("boom-merge");
      return FileOutcome::Fresh;
    }
    return default_work(e, w, rows);
  });
  ASSERT_FALSE(r.result.ok());
  EXPECT_EQ(r.result.error().message, "committer panicked: merge exploded");
}

TEST(StreamFrame, SpillErrorsAndMainWriterFailure) {
  Watchdog dog("spill errors");
  auto list = items(1000);
  // "f5" also matches f50 and f500, whose rows may be written by other calls, yet the stream must
  // return the error of the earliest row.
  StreamRun r = run(list, 4, 500, default_work, [](FakePolicy& p) { p.fail_spill_with = "f5"; });
  ASSERT_FALSE(r.result.ok());
  EXPECT_EQ(r.result.error().message, "spill write failed at ref f5#0");
  StreamRun main_fails = run(list, 4, 500, default_work, [](FakePolicy& p) { p.fail_main = "heap file: denied"; });
  ASSERT_FALSE(main_fails.result.ok());
  EXPECT_EQ(main_fails.result.error().message, "heap file: denied");
}

TEST(StreamBudget, ReserveWaitsForReleaseAndStopsOnAbort) {
  Watchdog dog("budget");
  StreamBudget b(100);
  StreamErrorSlot slot;
  // A cost is held between 1 and the limit: an empty file still takes one byte, and 5000 is cut to
  // 100 so that it can be reserved at all.
  EXPECT_EQ(b.cost(0), 1u);
  EXPECT_EQ(b.cost(5000), 100u);
  ASSERT_TRUE(reserve_stream_budget(b, 60, slot));
  std::atomic<bool> got{false};
  // 60 bytes are taken and 60 + 60 is above 100, so this thread waits for the release below.
  std::thread waiter([&] { got = reserve_stream_budget(b, 60, slot); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(got.load());
  release_stream_budget(b, 60);
  waiter.join();
  EXPECT_TRUE(got.load());
  // The release came before the second reservation, so the sum never reached 120.
  EXPECT_EQ(b.peak.load(), 60u);
  // A waiter on a full budget is woken by an abort and reserves nothing.
  std::thread blocked([&] { got = reserve_stream_budget(b, 100, slot); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Passing the budget lets the error wake the waiter; a later error must not replace the first.
  record_stream_error(slot, &b, Error{"first"});
  record_stream_error(slot, &b, Error{"second"});
  blocked.join();
  // got was still true from the first waiter, so false here was written by the blocked thread. The
  // 60 bytes still used are the first waiter's.
  EXPECT_FALSE(got.load());
  EXPECT_EQ(b.used.load(), 60u);
  EXPECT_EQ(slot.error->message, "first");
}

}  // namespace
}  // namespace tembic

namespace tembic {
namespace {

// The frame with the real pending rows and spill files: the six spills come
// out byte-identical whatever the worker count.
struct SpillPolicy {
  struct Writer {
    uint64_t nodes = 0;
  };
  using Rows = PendingRows;
  struct Scratch {};
  // Not owned, and to be set before the stream runs, since write_rows dereferences it.
  SpillSet* spills = nullptr;

  Writer new_file_writer() { return {}; }
  Result<Writer> new_main_writer(bool) { return Writer{}; }
  Result<FileOutcome> process_file(const ManifestEntry& e, Scratch&, Writer& w, Rows& rows) {
    uint64_t i = std::stoull(e.path.substr(1));
    if (i % 5 == 0) return FileOutcome::Nothing;
    uint64_t first = w.nodes;
    // One to three nodes per file. With 5 nodes in the writer, f4 adds 1 + 4 % 3 = 2, so first is
    // 5 and the sig row names node 6.
    w.nodes += 1 + i % 3;
    RefRow ref;
    ref.owner = first;
    ref.name_id = static_cast<uint32_t>(i);
    ref.kind = static_cast<uint8_t>(i % 4);
    rows.refs.push_back(ref);
    rows.args.push_back({std::string("arg") + std::to_string(i), std::nullopt, first + 1, 1, 2, 0, 0, 0});
    rows.params.push_back({{"self", "p" + std::to_string(i)}, first});
    rows.rets.push_back({"r" + std::to_string(i), ""});
    SigRow sig;
    sig.node = w.nodes - 1;
    sig.value = static_cast<uint32_t>(i);
    rows.sigs.push_back(sig);
    rows.reqs.push_back({"GET", "/" + e.path, first, 0, 0});
    return FileOutcome::Fresh;
  }
  uint64_t merge(Writer& into, Writer& from) {
    uint64_t base = into.nodes;
    into.nodes += from.nodes;
    return base;
  }
  void recycle(Writer& w) { w.nodes = 0; }
  void append_rows(Rows& into, Rows&& from, uint64_t base) { append_pending_rows(into, std::move(from), base); }
  Status<> write_rows(Rows&& rows, uint64_t base) { return write_pending_rows(*spills, std::move(rows), base); }
  Status<> finish_main(Writer&) { return Unit{}; }
};

TEST(StreamFrame, SpillsAreByteIdenticalWithOneOrManyWorkers) {
  Watchdog dog("spill determinism");
  TempTree t;
  auto list = items(700);
  std::vector<std::string> first;
  for (uint64_t workers : {1u, 8u}) {
    std::string dir = t.path("w" + std::to_string(workers));
    // A directory for each worker count keeps the second run from writing over the first one's
    // spills.
    t.mkdir("w" + std::to_string(workers));
    auto spills = SpillSet::create(dir + "/.refs.spill");
    ASSERT_TRUE(spills.ok());
    SpillPolicy p;
    p.spills = &*spills;
    auto out = run_stream_frame(p, std::span<const ManifestEntry>(list), StreamConfig{workers, 64, 300});
    ASSERT_TRUE(out.ok()) << out.error().message;
    std::vector<std::string> files;
    for (auto& w : spills->writers) {
      ASSERT_TRUE(w.close().ok());
      files.push_back(*read_file_no_follow(w.path(), 1ull << 30));
    }
    // Every fifth file gives no rows: 700 - 140 = 560.
    EXPECT_EQ(spills->refs().records(), 560u);
    if (first.empty()) {
      first = files;
    } else {
      EXPECT_EQ(files, first);
    }
  }
}

}  // namespace
}  // namespace tembic
