// Sort keys of link records packed on the pool: the key holds the record's
// first 32-bit identifier in its high half and its second in its low half,
// the value is the record's 64-bit field; pair i belongs to record i.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/par_collect.h"
#include "base/result.h"

namespace tembic {

struct LinkKeyFields {
  uint32_t first = 0;
  uint32_t second = 0;
  uint64_t value = 0;
};

struct PackedRecordKey {
  uint64_t key = 0;
  uint64_t value = 0;
  friend bool operator==(const PackedRecordKey&, const PackedRecordKey&) = default;
};

inline PackedRecordKey pack_record_key(const LinkKeyFields& f) {
  return PackedRecordKey{(static_cast<uint64_t>(f.first) << 32) | f.second, f.value};
}

// `fields(record)` gives a record's LinkKeyFields. Exact placement: the only
// error is the pool's invariant failure.
template <class Record, class Fields>
Result<std::vector<PackedRecordKey>> par_pack_record_keys(std::span<const Record> records, Fields&& fields) {
  return par_exact_place<PackedRecordKey>(records, [&](const Record& r) { return pack_record_key(fields(r)); });
}

}  // namespace tembic
