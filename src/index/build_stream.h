// The per-file work of a full build's stream, as the policy of the stream
// frame: each file's outline becomes the nodes and structural edges of its
// writer. Reference rows, signatures and products come with the extraction
// of the product record.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "ingest/manifest.h"
#include "ingest/pending_rows.h"
#include "ingest/stream_frame.h"
#include "kg/graph_writer.h"
#include "outline/rule_set.h"

namespace tembic {

class BuildProgress;

// Per-file work of the stream: the file's outline as nodes and structural
// edges of its writer. Reference rows, signatures and products come with the
// extraction of the products record.
class OutlineStreamPolicy {
 public:
  using Writer = GraphWriter;
  using Rows = PendingRows;
  struct Scratch {};

  OutlineStreamPolicy(const CompiledRules& rules, SpillSet& spills, std::string heap_path, BuildProgress* progress)
      : rules_(rules), spills_(spills), heap_path_(std::move(heap_path)), progress_(progress) {}

  Writer new_file_writer() { return GraphWriter{}; }

  Result<Writer> new_main_writer(bool streaming) {
    if (!streaming) return GraphWriter{};
    return make_streaming_writer(heap_path_);
  }

  // Stops at once when a limit or writer error was met by any thread.
  Result<FileOutcome> process_file(const ManifestEntry& entry, Scratch&, Writer& w, Rows&);

  // Limits are checked before the data grows past them, so a corpus too
  // large for 32-bit ids or offsets gets the "split the corpus" error.
  uint64_t merge(Writer& into, Writer& from);

  void recycle(Writer& w) { w = GraphWriter{}; }

  void append_rows(Rows& into, Rows&& from, uint64_t base) { append_pending_rows(into, std::move(from), base); }

  Status<> write_rows(Rows&& rows, uint64_t base) { return write_pending_rows(spills_, std::move(rows), base); }

  Status<> finish_main(Writer& main) {
    shrink_writer_columns(main);
    return Unit{};
  }

  // The first limit or merge error, if any.
  std::optional<Error> failure() {
    std::lock_guard g(mu_);
    return error_;
  }

 private:
  FileOutcome extract(const ManifestEntry& entry, Writer& w);

  void set_limit(Error e) {
    std::lock_guard g(mu_);
    if (!error_) error_ = std::move(e);
    limit_hit_.store(true);
  }
  Error limit_error() {
    std::lock_guard g(mu_);
    return error_ ? *error_ : Error{"stream stopped (invariant)"};
  }

  const CompiledRules& rules_;
  SpillSet& spills_;
  std::string heap_path_;
  BuildProgress* progress_;
  std::mutex mu_;
  std::optional<Error> error_;
  std::atomic<bool> limit_hit_{false};
};

// The node-limit and string-heap-limit errors of a filled writer.
Status<> check_writer_limits(const GraphWriter& w);

}  // namespace tembic
