// One resolution evidence row: which node made a reference, what it resolved
// to (or why not), with which grade, reason and candidates, and where in the
// file it stands. The spill resolvers fill them; the evidence family (kg/)
// saves, opens and reads them. A whole build's rows are held lean in
// `EvidenceRows`, and `EvidenceSink` is where a link appends them.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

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

// A record's fields with its candidates out of line: entries
// [candidate_start, candidate_start + stored length) of the rows' side array,
// which only records that have candidates use. `candidate_len` is the
// record's own (0 to 8; a larger one is kept so the save can refuse it).
struct EvidenceRow {
  uint32_t from = 0;
  uint32_t to = kNoNode;
  uint32_t span_start = 0;
  uint32_t span_end = 0;
  uint32_t name_hash = 0;
  uint32_t candidate_count = 0;
  uint32_t candidate_start = 0;
  uint16_t relation = 0;
  uint8_t reason = 0;
  uint8_t grade = 0;
  uint8_t outcome = 0;
  uint8_t candidate_len = 0;
};
static_assert(sizeof(EvidenceRow) == 36);

// Evidence records held as lean rows and one candidate array (about half the
// memory of the records on a large tree, where most have no candidate). A
// record list converts both ways, unchanged; rows keep their order.
class EvidenceRows {
 public:
  EvidenceRows() = default;
  EvidenceRows(std::span<const EvidenceRecord> records) {
    reserve(records.size());
    for (const EvidenceRecord& r : records) push_back(r);
  }
  EvidenceRows(const std::vector<EvidenceRecord>& records) : EvidenceRows(std::span<const EvidenceRecord>(records)) {}
  EvidenceRows(std::initializer_list<EvidenceRecord> records)
      : EvidenceRows(std::span<const EvidenceRecord>(records.begin(), records.size())) {}
  operator std::vector<EvidenceRecord>() const {
    std::vector<EvidenceRecord> out;
    out.reserve(rows_.size());
    for (size_t i = 0; i < rows_.size(); ++i) out.push_back((*this)[i]);
    return out;
  }

  void reserve(size_t rows) { rows_.reserve(rows); }
  void push_back(const EvidenceRecord& r) {
    const std::span<const uint32_t> cands = r.candidate_list();
    rows_.push_back({r.from, r.to, r.span_start, r.span_end, r.name_hash, r.candidate_count,
                     static_cast<uint32_t>(candidates_.size()), r.relation, r.reason, r.grade, r.outcome,
                     r.candidate_len});
    candidates_.insert(candidates_.end(), cands.begin(), cands.end());
  }
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  // The record of row i, candidates included.
  EvidenceRecord operator[](size_t i) const {
    const EvidenceRow& w = rows_[i];
    EvidenceRecord r;
    r.from = w.from;
    r.to = w.to;
    r.span_start = w.span_start;
    r.span_end = w.span_end;
    r.name_hash = w.name_hash;
    r.candidate_count = w.candidate_count;
    r.relation = w.relation;
    r.reason = w.reason;
    r.grade = w.grade;
    r.outcome = w.outcome;
    r.candidate_len = w.candidate_len;
    const std::span<const uint32_t> cands = candidates_of(w);
    std::copy(cands.begin(), cands.end(), r.candidates.begin());
    return r;
  }
  bool operator==(const EvidenceRows& o) const {
    if (size() != o.size()) return false;
    for (size_t i = 0; i < size(); ++i)
      if (!((*this)[i] == o[i])) return false;
    return true;
  }

  // A row's candidates (at most 8 entries).
  std::span<const uint32_t> candidates_of(const EvidenceRow& w) const {
    return std::span<const uint32_t>(candidates_).subspan(w.candidate_start, std::min<size_t>(w.candidate_len, 8));
  }
  // The rows, which may be reordered in place (their candidates stay put).
  std::span<EvidenceRow> rows() { return rows_; }
  std::span<const EvidenceRow> rows() const { return rows_; }

 private:
  std::vector<EvidenceRow> rows_;
  std::vector<uint32_t> candidates_;
};

// Where a link appends its evidence: a record list, or lean rows.
class EvidenceSink {
 public:
  EvidenceSink(std::vector<EvidenceRecord>& records) : records_(&records) {}
  EvidenceSink(EvidenceRows& rows) : rows_(&rows) {}
  void append(std::span<const EvidenceRecord> batch) {
    if (records_ != nullptr) {
      records_->insert(records_->end(), batch.begin(), batch.end());
      return;
    }
    for (const EvidenceRecord& r : batch) rows_->push_back(r);
  }

 private:
  std::vector<EvidenceRecord>* records_ = nullptr;
  EvidenceRows* rows_ = nullptr;
};

}  // namespace tembic
