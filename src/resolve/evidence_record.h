// One resolution evidence row: which node made a reference, what it resolved
// to (or why not), with which grade, reason and candidates, and where in the
// file it stands. The spill resolvers fill them; the evidence family (kg/)
// saves, opens and reads them.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

namespace tembic {

inline constexpr uint32_t kNoNode = 0xFFFFFFFF;

enum : uint8_t {
  kOutcomeEdge = 0,
  kOutcomeExternal = 1,  // no candidate anywhere
  kOutcomeMasked = 2,  // candidates, none chosen
};

// Fields ordered by size, so a record is 64 bytes without padding holes (a
// large tree holds millions of them at once).
struct EvidenceRecord {
  uint32_t from = 0;
  uint32_t to = kNoNode;
  uint32_t span_start = 0;
  uint32_t span_end = 0;
  uint32_t name_hash = 0;  // low 32 bits of XXH3-64 of the name text
  uint32_t candidate_count = 0;  // saturated at 0xFFFFFFFF
  uint16_t relation = 0;
  uint8_t reason = 0;
  uint8_t grade = 0;
  uint8_t outcome = 0;  // 0 edge, 1 external, 2 masked
  uint8_t candidate_len = 0;  // 0 to 8
  std::array<uint32_t, 8> candidates{};

  std::span<const uint32_t> candidate_list() const {
    return {candidates.data(), std::min<size_t>(candidate_len, candidates.size())};
  }
  // Equal fields and equal candidate lists (entries past the length ignored).
  bool operator==(const EvidenceRecord& o) const {
    return from == o.from && to == o.to && relation == o.relation && span_start == o.span_start &&
           span_end == o.span_end && name_hash == o.name_hash && reason == o.reason && grade == o.grade &&
           outcome == o.outcome && candidate_count == o.candidate_count && candidate_len == o.candidate_len &&
           std::ranges::equal(candidate_list(), o.candidate_list());
  }
};
static_assert(sizeof(EvidenceRecord) == 64);

}  // namespace tembic
