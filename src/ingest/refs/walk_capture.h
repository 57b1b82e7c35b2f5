// WalkCapture: what per-file extraction keeps of one walk of a file so the
// next extraction after a small edit can re-walk only the changed region.
// The syntax-tree cache holds it beside the file's tree and only reads its
// source digest and its size estimate.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tembic {

// A captured text: an owned copy, or a (start, end) slice of the source text
// the capture was made from.
struct CapturedText {
  std::variant<std::string, std::pair<uint32_t, uint32_t>> value;

  // Bytes this text owns (slices own none).
  size_t owned_bytes() const {
    const auto* s = std::get_if<std::string>(&value);
    return s == nullptr ? 0 : s->size();
  }
};

struct CapturedMatchCore {
  std::array<CapturedText, 3> texts;
  uint32_t start = 0;
  uint32_t end = 0;
  uint8_t flags[2] = {0, 0};
};

struct CapturedMember {
  CapturedMatchCore core;
  uint8_t extra = 0;
};

struct CapturedMatch {
  std::vector<CapturedMember> members;
  CapturedMatchCore core;
  std::string extra_text;
  uint8_t flags[2] = {0, 0};  // [0]: bit 0 is_import, bit 1 continues_previous; [1]: is_exported
};

// A qualifier entry of a captured reference (a call argument: two optional
// texts, its position and class byte; bit i of `presence` marks text i).
struct CapturedQualifier {
  std::vector<CapturedText> texts;
  uint16_t position = 0;
  uint8_t flag = 0;
  uint8_t presence = 0;
};

struct CapturedRef {
  std::vector<CapturedText> texts;
  std::vector<CapturedQualifier> qualifiers;
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t scope = 0;
  uint8_t kind = 0;  // which pending item: 0 row, 1 type use, 2 implementation
  uint8_t category = 0;
  uint8_t qualifier_kind = 0;
  uint8_t presence = 0;  // bit i: optional text i is present
};

struct CapturedLocalName {
  CapturedText name;
  uint32_t start = 0;
  uint32_t end = 0;
};

struct SketchRecord {
  uint32_t definition = 0;
  std::array<uint8_t, 64> sketch{};
  uint32_t shingles = 0;
};

struct WalkCapture {
  std::vector<CapturedMatch> matches;
  std::vector<CapturedRef> refs;
  std::vector<CapturedLocalName> local_names;
  std::vector<SketchRecord> sketches;
  std::vector<std::pair<uint32_t, uint32_t>> definition_spans;
  uint64_t source_digest = 0;
  uint64_t reuse_key = 0;
};

// The bytes a capture is charged against the tree cache's budget.
uint64_t capture_size_estimate(const WalkCapture& c);

}  // namespace tembic
