// Reading back the spills of a full build: the 41-byte reference records that
// the spill threads decode chunk by chunk, and the five side spills (call
// arguments, parameter lists, return types, token signatures, requests) that
// the link stage reads whole. Every reader checks the file against the record
// count its writer kept; all fields are bounds-checked before use.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "ingest/pipeline/pending_rows.h"
#include "resolve/call_arguments.h"
#include "resolve/interner.h"
#include "resolve/reference_item.h"
#include "resolve/resolver.h"

namespace tembic {

inline constexpr uint64_t kRefRecordBytes = 41;
inline constexpr uint64_t kSigRecordBytes = 76;

// One spill as the link stage gets it: its path, a word the link does not
// read, and the number of records its writer wrote.
struct SpillEntry {
  std::string path;
  uint64_t word = 0;
  uint64_t count = 0;
};

// The five side spills, in their order.
struct LinkSpillSet {
  SpillEntry args;
  SpillEntry params;
  SpillEntry rets;
  SpillEntry sigs;
  SpillEntry reqs;
};

struct RequestRecord {
  std::string method;
  std::string path;
  uint64_t node = 0;
  uint32_t first = 0;
  uint32_t second = 0;
  friend bool operator==(const RequestRecord&, const RequestRecord&) = default;
};

struct ReturnRecord {
  std::string name;
  std::string type;
};

// The in-memory reference of a pending row (the fields a reference record
// carries), for the import references the pipeline keeps beside the spill.
ReferenceItem reference_item_of(const RefRow& row);

// The reference records of a chunk: floor(size / 41) records, a remainder
// ignored. A kind above 3 reads as 4, a mode above 3 as 0. A zero name or
// path id is an internal error.
Result<std::vector<ReferenceItem>> decode_reference_records(std::span<const uint8_t> bytes);

// Decoders of the side spills' bytes; `count` is the writer's record count.
Result<std::vector<RequestRecord>> decode_request_spill(std::span<const uint8_t> bytes, uint64_t count);
Result<std::vector<ArgumentRecord>> decode_arg_spill(std::span<const uint8_t> bytes, uint64_t count);
Result<std::vector<ParameterRecord>> decode_param_spill(std::span<const uint8_t> bytes, uint64_t count);
Result<std::vector<ReturnRecord>> decode_ret_spill(std::span<const uint8_t> bytes, uint64_t count);
// 76-byte records: node at 0, shingle count at 8, signature at 12.
Result<std::vector<SigRow>> decode_sig_spill(std::span<const uint8_t> bytes, uint64_t count);

// Reads a spill file whole and removes it (a failed removal is ignored).
// Open and read failures leave the file in place.
Result<std::vector<uint8_t>> consume_spill_file(const std::string& path);

// The signature spill read and removed; its rows in file order.
Result<std::vector<SigRow>> read_sig_spill(const std::string& path, uint64_t count);

// Removes a spill whose count is 0 (failure ignored).
void discard_spill_file(const std::string& path);

// Stable sort by (caller, span start, span end, position); long lists are
// sorted in runs of 2000 on the pool and merged.
void sort_argument_records(std::vector<ArgumentRecord>& records);
// Stable sort by node key.
void sort_parameter_records(std::vector<ParameterRecord>& records);

// Interns both texts of every record in file order; a name keeps its first
// type, or 0 once two records disagree. Fills `map`.
Status<> build_return_type_map(ShardedInterner& interner, std::span<const ReturnRecord> records, ReturnTypeMap& map);

}  // namespace tembic
