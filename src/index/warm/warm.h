// The warm-up of an index: the files a search reads beside the graph of the
// live generation, written from that graph and the indexed tree. A build
// leaves a generation cold (a search then embeds every node's surface per
// query and BM25 sees only names); the warm-up writes "postings.bin", the
// vector index "ann.bin" with "ann.files", "ann.stamp", the tier record
// "ann.model.json" and "ann.calib", and, when an encoder serves the index,
// the dense rows "ann.dense" with "ann.dense.json". Each file carries the
// generation's stamp and is written and flushed under a temporary name of
// its own; the warm record "warm.set" then publishes them all at once (the
// files are renamed in after it). The index's writer lock is held from start
// to end, so no commit moves `CURRENT` meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/stop_request.h"

namespace tembic {

struct WarmOptions {
  bool force = false;                 // write even when the generation is warm already
  const StopRequest* stop = nullptr;  // polled between steps
};

inline constexpr const char* kWarmInterruptedText = "warm-up interrupted";
// The note of a warm that replaced a tier record it could not read.
inline constexpr const char* kTierRecordNotKeptText =
    "ann.model.json did not read as a tier record: its BM25 switch was not kept "
    "(run index_tune(..., apply=True) again to set it)";

struct WarmReport {
  std::string generation_dir;
  bool written = false;  // false: every file named this generation already
  uint64_t nodes = 0;
  uint64_t documents = 0;     // nodes with a postings document
  uint64_t terms = 0;
  uint64_t bodies = 0;        // documents holding their span's source text
  uint64_t files_unread = 0;  // files changed since the build or unreadable: no bodies
  uint64_t rows = 0;          // vector-index rows
  uint64_t edges = 0;
  uint64_t crossover = 0;
  std::optional<uint64_t> dense_rows;  // when an encoder serves the index
  std::optional<std::string> encoder_status;  // why a configured encoder did not open
  std::vector<std::string> files;  // written, in the order they were put in place
  // What the warm could not keep of the generation's state, one line each.
  std::vector<std::string> notes;
  double seconds = 0;
};

// Warms the live generation of `index_dir` (an index directory, or a flat
// index). A generation whose files all carry its stamp already (and, with an
// encoder, dense rows of that encoder) is left as it is unless forced.
// Errors: "not an index: {dir}" when the directory (reached through links)
// holds no generation that loads (with the reason), the lock's error, the
// graph loader's error, "warm-up interrupted", "generation {dir} is no
// longer live: nothing written" when `CURRENT` moved all the same, "cannot
// put {name} in place in {dir}: a folder or link holds its name", and the
// first I/O error of a file; on any error the generation's warm set is the
// one it had.
// Open searches of the index in this process see the files at their next
// query.
Result<WarmReport> warm_index(const std::string& index_dir, const WarmOptions& options = {});

}  // namespace tembic
