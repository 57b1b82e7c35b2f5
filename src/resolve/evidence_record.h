// One resolution evidence row: which node made a reference, what it resolved
// to (or why not), with which grade, reason and candidates, and where in the
// file it stands. The link fills them; the evidence family saves them.
#pragma once

#include <array>
#include <cstdint>

namespace tembic {

inline constexpr uint32_t kNoTarget = 0xFFFFFFFFu;

enum : uint8_t {
  kOutcomeEdge = 0,
  kOutcomeExternal = 1,  // no candidate anywhere
  kOutcomeMasked = 2,  // candidates, none chosen
};

struct EvidenceRecord {
  uint32_t from = 0;
  uint32_t to = kNoTarget;
  uint16_t relation = 0;
  uint32_t span_start = 0;
  uint32_t span_end = 0;
  uint32_t name_hash = 0;  // low 32 bits of XXH3-64 of the name text
  uint8_t reason = 0;
  uint8_t grade = 0;
  uint8_t outcome = kOutcomeEdge;
  uint32_t candidate_count = 0;  // saturated at 0xFFFFFFFF
  std::array<uint32_t, 8> candidates{};
  uint8_t candidate_len = 0;  // 0 to 8
  friend bool operator==(const EvidenceRecord&, const EvidenceRecord&) = default;
};

}  // namespace tembic
