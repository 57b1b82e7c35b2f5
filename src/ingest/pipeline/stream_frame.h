// The streaming pipeline's frame: turns an ordered list of files into one
// main writer whose rows follow the list's order, whatever the number of
// threads. Few files run on the calling thread (the serial form); otherwise
// the calling thread admits files under the byte budget, stream workers do
// the per-file work into small writers, committers merge the files of each
// shard in order, and one absorber merges the shards in order into the main
// writer and hands their rows to the spills.
//
// What a file turns into, and what a writer and its rows are, belongs to the
// policy P, which provides (all but write_rows and finish_main are called
// from several threads at once, on distinct writers and rows):
//   P::Writer, P::Rows, P::Scratch          movable; Rows and Scratch default-constructed empty
//   P::Writer new_file_writer()             an empty writer with an in-memory heap
//   Result<P::Writer> new_main_writer(bool streaming)
//   Result<FileOutcome> process_file(const ManifestEntry&, P::Scratch&, P::Writer&, P::Rows&)
//                                           the per-file work, applied to the writer and rows
//   uint64_t merge(P::Writer& into, P::Writer& from)    appends `from`; the node count of `into` before
//   void recycle(P::Writer&)                empties a merged file writer for reuse
//   void append_rows(P::Rows& into, P::Rows&& from, uint64_t base)   node ids shifted by base
//   Status<> write_rows(P::Rows&&, uint64_t base)       to the spills; one thread at a time
//   Status<> finish_main(P::Writer&)        threaded form only: shrink, finalise the heap
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/channel.h"
#include "base/guarded_thread.h"
#include "base/result.h"
#include "ingest/pipeline/manifest.h"
#include "ingest/pipeline/stream_budget.h"
#include "ingest/pipeline/stream_settings.h"

namespace tembic {

// What per-file work made of one file: rows extracted in this build, rows
// reused from an earlier product, or nothing for the graph.
enum class FileOutcome { Fresh, Reused, Nothing };

template <class Writer>
struct StreamFrameOutcome {
  Writer main;
  uint64_t extracted = 0;  // files whose outcome was Fresh
  uint64_t reused = 0;     // files whose outcome was Reused
  uint64_t peak_budget = 0;  // 0 in the serial form
};

namespace stream_detail {

template <class P>
struct FilePiece {
  typename P::Writer writer;
  typename P::Rows rows;
  uint64_t amount = 0;  // the entry's size, as admission reserved it
  bool fresh = false;
};

template <class P>
struct ShardState {
  typename P::Writer writer;
  typename P::Rows rows;
};

template <class P>
using PieceMsg = std::pair<uint64_t, std::unique_ptr<FilePiece<P>>>;
template <class P>
using ShardMsg = std::pair<uint64_t, std::unique_ptr<ShardState<P>>>;
using WorkMsg = std::pair<uint64_t, const ManifestEntry*>;

[[noreturn]] inline void invariant(const char* what) { throw std::logic_error(std::string(what) + " (invariant)"); }

inline std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

template <class P>
struct CommitterResult {
  std::unordered_map<uint64_t, std::unique_ptr<ShardState<P>>> leftover;
  uint64_t fresh = 0;
  uint64_t reused = 0;
};

template <class P>
struct AbsorberResult {
  std::map<uint64_t, std::unique_ptr<ShardState<P>>> pending;
  uint64_t next = 0;
  std::optional<Error> first_error;
};

// Merges one shard into the main writer and writes its rows; keeps the first error.
template <class P>
void absorb_shard(P& policy, typename P::Writer& main, ShardState<P>& shard, std::optional<Error>& first_error) {
  uint64_t base = policy.merge(main, shard.writer);
  auto st = policy.write_rows(std::move(shard.rows), base);
  if (!st.ok() && !first_error) first_error = std::move(st).error();
}

template <class P>
void stream_worker(P& policy, const ShardLayout& layout, Receiver<WorkMsg> work,
                   Receiver<typename P::Writer> pool, std::vector<Sender<PieceMsg<P>>> committers,
                   StreamBudget& budget, StreamErrorSlot& slot) {
  typename P::Scratch scratch{};
  while (auto msg = work.recv()) {
    auto [seq, entry] = *msg;
    uint64_t amount = entry->size;
    if (slot.abort.load()) {
      release_stream_budget(budget, amount);
      continue;
    }
    std::optional<typename P::Writer> writer;
    {
      std::optional<typename P::Writer> pooled;
      if (pool.try_recv(pooled) == RecvStatus::Ok) writer = std::move(pooled);
    }
    if (!writer) writer.emplace(policy.new_file_writer());
    typename P::Rows rows{};
    Result<FileOutcome> outcome = fail_msg("");
    try {
      outcome = policy.process_file(*entry, scratch, *writer, rows);
    } catch (...) {
      // A worker whose per-file work dies gives the file's budget back and
      // fails the stream with the reason.
      outcome = fail_msg("stream worker panicked: " + exception_text(std::current_exception()));
    }
    if (!outcome.ok()) {
      release_stream_budget(budget, amount);
      record_stream_error(slot, &budget, std::move(outcome).error());
      continue;
    }
    std::unique_ptr<FilePiece<P>> piece;
    if (*outcome == FileOutcome::Nothing) {
      release_stream_budget(budget, amount);
    } else {
      piece = std::make_unique<FilePiece<P>>(
          FilePiece<P>{std::move(*writer), std::move(rows), amount, *outcome == FileOutcome::Fresh});
    }
    uint64_t c = layout.committer_of(seq);
    if (c >= committers.size()) invariant("committer index");
    if (committers[c].send({seq, std::move(piece)}) != SendStatus::Ok) break;
  }
}

template <class P>
CommitterResult<P> shard_committer(P& policy, const ShardLayout& layout, uint64_t first, Receiver<PieceMsg<P>> input,
                                   Sender<ShardMsg<P>> completed, Sender<typename P::Writer> pool,
                                   StreamBudget& budget) {
  CommitterResult<P> out;
  const uint64_t step = layout.committers;
  if (step == 0) invariant("committer step");
  std::unordered_map<uint64_t, std::map<uint64_t, std::unique_ptr<FilePiece<P>>>> waiting;
  std::unordered_map<uint64_t, uint64_t> next;
  for (uint64_t s = first; s < layout.shards; s += step) {
    out.leftover.emplace(s, std::make_unique<ShardState<P>>(ShardState<P>{policy.new_file_writer(), {}}));
    waiting.emplace(s, std::map<uint64_t, std::unique_ptr<FilePiece<P>>>{});
    next.emplace(s, layout.shard_begin(s));
  }
  while (auto msg = input.recv()) {
    auto [q, piece] = std::move(*msg);
    uint64_t s = layout.shard_of(q);
    auto w = waiting.find(s);
    auto n = next.find(s);
    if (w == waiting.end() || n == next.end()) invariant("routed shard");
    w->second.emplace(q, std::move(piece));
    while (true) {
      auto it = w->second.find(n->second);
      if (it == w->second.end()) break;
      std::unique_ptr<FilePiece<P>> p = std::move(it->second);
      w->second.erase(it);
      ++n->second;
      if (!p) continue;
      auto st = out.leftover.find(s);
      if (st == out.leftover.end()) invariant("owned shard");
      uint64_t base = policy.merge(st->second->writer, p->writer);
      policy.recycle(p->writer);
      (void)pool.try_send(std::move(p->writer));
      policy.append_rows(st->second->rows, std::move(p->rows), base);
      release_stream_budget(budget, p->amount);
      if (p->fresh) ++out.fresh;
      else ++out.reused;
    }
    if (n->second == layout.shard_end(s)) {
      auto st = out.leftover.find(s);
      if (st != out.leftover.end()) {
        std::unique_ptr<ShardState<P>> state = std::move(st->second);
        out.leftover.erase(st);
        (void)completed.send({s, std::move(state)});  // a gone absorber drops it
      }
    }
  }
  return out;
}

template <class P>
AbsorberResult<P> absorber(P& policy, typename P::Writer& main, Receiver<ShardMsg<P>> completed) {
  AbsorberResult<P> out;
  while (auto msg = completed.recv()) {
    out.pending.emplace(msg->first, std::move(msg->second));
    while (true) {
      auto it = out.pending.find(out.next);
      if (it == out.pending.end()) break;
      std::unique_ptr<ShardState<P>> shard = std::move(it->second);
      out.pending.erase(it);
      absorb_shard(policy, main, *shard, out.first_error);
      ++out.next;
    }
  }
  return out;
}

template <class P>
Result<StreamFrameOutcome<typename P::Writer>> run_serial(P& policy, std::span<const ManifestEntry> items) {
  auto main = policy.new_main_writer(false);
  if (!main) return fail(std::move(main).error());
  StreamFrameOutcome<typename P::Writer> out{std::move(*main)};
  typename P::Rows rows{};
  typename P::Scratch scratch{};
  for (const ManifestEntry& entry : items) {
    Result<FileOutcome> outcome = fail_msg("");
    try {
      outcome = policy.process_file(entry, scratch, out.main, rows);
    } catch (...) {
      outcome = fail_msg("stream worker panicked: " + exception_text(std::current_exception()));
    }
    if (!outcome) return fail(std::move(outcome).error());
    if (*outcome == FileOutcome::Fresh) ++out.extracted;
    if (*outcome == FileOutcome::Reused) ++out.reused;
  }
  auto st = policy.write_rows(std::move(rows), 0);
  if (!st) return fail(std::move(st).error());
  return out;
}

template <class P>
Result<StreamFrameOutcome<typename P::Writer>> run_threaded(P& policy, std::span<const ManifestEntry> items,
                                                            const ShardLayout& layout, const StreamConfig& config) {
  using Writer = typename P::Writer;
  const uint64_t workers = config.workers < 1 ? 1 : config.workers;
  StreamBudget budget(config.budget_bytes);
  StreamErrorSlot slot;

  auto [work_tx, work_rx] = bounded<WorkMsg>(std::min<uint64_t>(64 * workers, 4096));
  std::vector<Sender<PieceMsg<P>>> piece_tx;
  std::vector<Receiver<PieceMsg<P>>> piece_rx;
  for (uint64_t c = 0; c < layout.committers; ++c) {
    auto [tx, rx] = bounded<PieceMsg<P>>(64);
    piece_tx.push_back(std::move(tx));
    piece_rx.push_back(std::move(rx));
  }
  auto [pool_tx, pool_rx] = bounded<Writer>(2 * workers);
  auto [done_tx, done_rx] = unbounded<ShardMsg<P>>();

  auto main = policy.new_main_writer(true);
  if (!main) return fail(std::move(main).error());
  StreamFrameOutcome<Writer> out{std::move(*main)};

  std::vector<CommitterResult<P>> committer_results(layout.committers);
  AbsorberResult<P> absorber_result;
  std::vector<GuardedThread> committer_threads, worker_threads;
  GuardedThread absorber_thread;
  bool spawn_failed = false;
  // A dead committer or absorber also aborts the stream, so that admission
  // stops instead of waiting for budget that will never come back.
  auto guarded = [&slot, &budget](const char* stage, auto body) {
    return [&slot, &budget, stage, body = std::move(body)]() mutable {
      try {
        body();
      } catch (...) {
        record_stream_error(slot, &budget,
                            Error{std::string(stage) + " panicked: " + exception_text(std::current_exception())});
        throw;
      }
    };
  };
  try {
    for (uint64_t c = 0; c < layout.committers; ++c) {
      committer_threads.emplace_back(
          "committer", guarded("committer", [&, c, rx = std::move(piece_rx[c]), done = done_tx, pool = pool_tx]() mutable {
            committer_results[c] = shard_committer(policy, layout, c, std::move(rx), std::move(done), std::move(pool),
                                                   budget);
          }));
    }
    for (uint64_t w = 0; w < workers; ++w) {
      worker_threads.emplace_back("stream worker", [&, rx = work_rx, pool = pool_rx, senders = piece_tx]() mutable {
        try {
          stream_worker(policy, layout, std::move(rx), std::move(pool), std::move(senders), budget, slot);
        } catch (...) {
          record_stream_error(slot, &budget,
                              Error{"stream worker panicked: " + exception_text(std::current_exception())});
        }
      });
    }
  } catch (const std::system_error&) {
    spawn_failed = true;
    record_stream_error(slot, &budget, Error{"failed to spawn thread"});
  }
  // The build thread's own ends go, so that each channel disconnects when
  // the threads holding the others end.
  work_rx.reset();
  piece_tx.clear();
  piece_rx.clear();
  pool_rx.reset();
  pool_tx.reset();
  if (!spawn_failed) {
    try {
      absorber_thread = GuardedThread("absorber", guarded("absorber", [&, rx = std::move(done_rx)]() mutable {
                                        absorber_result = absorber(policy, out.main, std::move(rx));
                                      }));
    } catch (const std::system_error&) {
      spawn_failed = true;
      record_stream_error(slot, &budget, Error{"failed to spawn thread"});
    }
  }
  done_rx.reset();

  if (!spawn_failed) {
    for (uint64_t q = 0; q < items.size() && !slot.abort.load(); ++q) {
      if (!reserve_stream_budget(budget, items[q].size, slot)) break;
      if (work_tx.send({q, &items[q]}) != SendStatus::Ok) {
        release_stream_budget(budget, items[q].size);
        break;
      }
    }
  }
  work_tx.reset();
  done_tx.reset();

  std::optional<Error> join_error;
  for (auto& t : worker_threads) (void)t.join();
  for (auto& t : committer_threads) {
    auto st = t.join();
    if (!st && !join_error) join_error = std::move(st).error();
  }
  if (absorber_thread.joinable()) {
    auto st = absorber_thread.join();
    if (!st && !join_error) join_error = std::move(st).error();
  }
  if (spawn_failed) return fail_msg("failed to spawn thread");
  if (join_error) return fail(std::move(*join_error));
  {
    std::lock_guard lock(slot.mu);
    if (slot.error) return fail(std::move(*slot.error));
  }

  // Tail: shards the absorber never saw, continued in order from its next.
  auto& pending = absorber_result.pending;
  for (auto& r : committer_results) {
    for (auto& [s, state] : r.leftover) pending.emplace(s, std::move(state));
    out.extracted += r.fresh;
    out.reused += r.reused;
  }
  std::optional<Error> tail_error;
  for (uint64_t k = absorber_result.next;; ++k) {
    auto it = pending.find(k);
    if (it == pending.end()) break;
    absorb_shard(policy, out.main, *it->second, tail_error);
    pending.erase(it);
  }
  if (absorber_result.first_error) return fail(std::move(*absorber_result.first_error));
  if (tail_error) return fail(std::move(*tail_error));
  auto st = policy.finish_main(out.main);
  if (!st) return fail(std::move(st).error());
  out.peak_budget = budget.peak.load();
  return out;
}

}  // namespace stream_detail

// Runs the stream over `items` (the work order) with `policy`. Returns the
// main writer with every file's rows in item order and the counts, or the
// first error any thread met; every thread has ended when it returns.
template <class P>
Result<StreamFrameOutcome<typename P::Writer>> run_stream_frame(P& policy, std::span<const ManifestEntry> items,
                                                                const StreamConfig& config) {
  ShardLayout layout = shard_layout(items.size(), config.workers, config.shard_cap);
  if (layout.serial) return stream_detail::run_serial(policy, items);
  return stream_detail::run_threaded(policy, items, layout, config);
}

}  // namespace tembic
