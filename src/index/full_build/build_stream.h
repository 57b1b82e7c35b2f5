// The per-file work of a full build's stream, as the policy of the stream
// frame: a file's product is taken over from the previous generation's
// products pack when its header still matches the file and the build's
// grammars and rules, and is otherwise extracted afresh and sent to the
// products-pack writer; either way its outline becomes the nodes and
// structural edges of the file's writer. A file too large to extract within
// the stream budget, or whose extraction runs out of memory, is skipped with
// a note naming it and counted; the rest of the tree goes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/result.h"
#include "base/stop_request.h"
#include "ingest/pipeline/manifest.h"
#include "ingest/products/pack_writer.h"
#include "ingest/pipeline/pending_rows.h"
#include "ingest/products/products_pack.h"
#include "ingest/pipeline/stream_frame.h"
#include "ingest/pipeline/streamed_extract.h"
#include "kg/graph_writer.h"
#include "outline/rule_set.h"
#include "resolve/interner.h"

namespace tembic {

class BuildProgress;

struct StreamFileContext {
  const CompiledRules* rules = nullptr;
  ShardedInterner* interner = nullptr;  // shared by every worker and the link
  int64_t prior_manifest_mtime = 0;  // the freshness reference
  bool verified = false;
  std::shared_ptr<const ProductPack> prior_products;
  Sender<PackMessage> pack_tx;
  Sender<std::vector<uint8_t>> pool_tx;
  Receiver<std::vector<uint8_t>> pool_rx;
  BuildProgress* progress = nullptr;
  // The stream's memory budget in bytes; it bounds the size of a file that
  // is extracted (stream_file_size_limit).
  uint64_t budget_bytes = UINT64_MAX;
  const StopRequest* stop = nullptr;  // a raised request fails the next file
};

// Whether a stored product with time `stored_mtime` and content hash
// `stored_hash` still describes the file at `path`: trusted without reading
// when the time lies two seconds or more from the reference (fast-stat
// mode), else the file is re-hashed (a file longer than `size`, the size the
// product was made for, has changed).
bool product_is_fresh(int64_t reference, bool verified, int64_t stored_mtime, uint64_t stored_hash,
                      const std::string& path, uint64_t size);

class ProductStreamPolicy {
 public:
  using Writer = GraphWriter;
  using Rows = PendingRows;
  struct Scratch {};

  ProductStreamPolicy(StreamFileContext& ctx, SpillSet& spills, std::string heap_path)
      : ctx_(ctx), spills_(spills), heap_path_(std::move(heap_path)) {}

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

  // Files left out because their extraction did not fit in memory.
  uint64_t skipped_files() const { return skipped_.load(); }

 private:
  Result<FileOutcome> work(const ManifestEntry& entry, Writer& w, Rows& rows);
  // Reads and extracts the file, appending its record to `buffer`: tag 0 when
  // it gives no product (unreadable, not UTF-8, no language), none when
  // memory ran out on the way (all it took is given back by then).
  std::optional<StreamedExtraction> extract_fresh(const ManifestEntry& entry, std::vector<uint8_t>& buffer);
  // Notes the skipped file with the reason and counts it.
  void note_skipped(const std::string& path, const std::string& why);
  // Applies a product record to the file's writer and rows; false when the
  // record does not decode.
  bool apply_record(const std::string& path, std::span<const uint8_t> record, Writer& w, Rows& rows);
  void set_limit(Error e) {
    std::lock_guard g(mu_);
    if (!error_) error_ = std::move(e);
    limit_hit_.store(true);
  }
  Error limit_error() {
    std::lock_guard g(mu_);
    return error_ ? *error_ : Error{"stream stopped (invariant)"};
  }

  StreamFileContext& ctx_;
  SpillSet& spills_;
  std::string heap_path_;
  std::mutex mu_;
  std::optional<Error> error_;
  std::atomic<bool> limit_hit_{false};
  std::atomic<uint64_t> skipped_{0};
};

}  // namespace tembic
