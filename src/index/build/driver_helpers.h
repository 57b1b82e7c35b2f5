// Small helpers of the build driver around the stream and the commit: the
// stream's memory budget, the sink through which stream workers hand fresh
// product records to the products-pack writer, the writer's join check, and
// two collectors of names and paths into sets.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "index/cochange/cochange.h"
#include "ingest/products/pack_writer.h"

namespace tembic {

// The budget for a setting of TEMBIC_STREAM_BUDGET_MB (none: unset or not
// UTF-8) on a machine reporting `processors` (0: unknown). A setting of one
// optional "+" and then only decimal digits, not 0 and within 64 bits, is that
// many MiB, unbounded (saturated at the largest u64 byte count). Anything
// else gives 24 MiB per processor within 64 MiB to 768 MiB, or 64 MiB when
// the count is unknown.
uint64_t stream_budget_for(std::optional<std::string_view> setting, uint64_t processors);

// stream_budget_for of the environment and this machine; read at every call.
uint64_t stream_budget_bytes();

// Memory one extraction needs per byte of source at most: parsing dense
// generated C peaks near 80 times the file's size (hand-written code needs
// 30 to 40), and the syntax tree dominates.
inline constexpr uint64_t kExtractionBytesPerSourceByte = 80;

// The largest file that the stream extracts under a budget of
// `budget_bytes`: one whose extraction fits in the budget by the estimate
// above. A larger file is skipped before it is read.
constexpr uint64_t stream_file_size_limit(uint64_t budget_bytes) {
  return budget_bytes / kExtractionBytesPerSourceByte;
}

// The fresh-product sink: refers to the driver's sender of the pack writer
// channel and owns nothing. Each call moves the path and the record into one
// entry and sends it, blocking while the channel is full; once the writer has
// gone the entry is dropped and the call fails with "pack sink closed". Safe
// to call from several threads at once.
class PackSink {
 public:
  explicit PackSink(const Sender<PackMessage>& tx) : tx_(&tx) {}
  Status<> operator()(std::string path, std::vector<uint8_t> product) const;

 private:
  const Sender<PackMessage>* tx_;
};

inline PackSink pack_sink(const Sender<PackMessage>& tx) { return PackSink(tx); }

// The join result of the products-pack writer thread: nothing when it
// finished, else a failure whose message begins with "pack writer panicked".
Status<> expect_pack_writer_joined(Status<> joined);

// The names of the entries of `dir`, each once; an unreadable directory
// gives an empty set.
std::set<std::string> dir_file_names(const std::string& dir);

// Every text of `first`, both paths of every pair and every text of
// `second`, borrowed: the set lives no longer than its inputs.
std::unordered_set<std::string_view> collect_path_set(const std::vector<std::string>* first,
                                                      std::span<const CochangePair> pairs,
                                                      const std::vector<std::string>* second);

}  // namespace tembic
