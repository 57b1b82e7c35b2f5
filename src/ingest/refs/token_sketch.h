// Per-definition token sketches: MinHash accumulators over the token
// 3-grams of every function, method and constructor of a file, fed node by
// node from the reference walk's pre-order (sign_tokens), then reduced to
// 64-byte densified sketches (finish_token_sketches).
//
// A SketchSet belongs to one extraction on one thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/node_ref.h"
#include "ingest/refs/definition_span.h"
#include "ingest/refs/walk_capture.h"

namespace tembic {

// A leaf token of the file that no walked tree holds (the contents of a
// macro call read apart from the file's own tree), signed in document order
// among the walked nodes: `kind` is the kind id the token has in the file's
// own grammar, and a named token is hashed with its bytes [start, end).
struct SplicedToken {
  uint32_t start = 0, end = 0;
  uint16_t kind = 0;
  bool named = false;
};

// The accumulator of one definition span.
struct TokenSketch {
  static constexpr uint64_t kEmptyBin = ~uint64_t{0};
  std::array<uint64_t, 64> bins;
  uint64_t end = 0;
  std::array<uint64_t, 3> window{};  // oldest first
  uint64_t fill = 0;                 // tokens seen, up to 3
  uint32_t count = 0;                // shingles added, saturating

  TokenSketch() { bins.fill(kEmptyBin); }
};

struct SketchSet {
  std::vector<DefinitionSpan> spans;  // sorted by (start, end, low id)
  std::vector<TokenSketch> sketches;  // one per span
  std::vector<std::size_t> open;      // spans holding the current token
  uint64_t open_until = UINT64_MAX;   // the least end among the open spans
  uint64_t seed = 0;                  // grammar digest of the walked language
  std::size_t next = 0;               // first span not yet admitted
  uint64_t skip_until = 0;            // end of the last comment seen
  std::vector<uint8_t> kind_class;    // by kind id: 0 unknown, 1 comment, 2 other
  std::span<const SplicedToken> spliced;  // sorted by start, none inside a walked leaf
  std::string_view spliced_text;          // the text the spliced tokens index
  std::size_t spliced_next = 0;           // first spliced token not yet signed
};

// The set for `spans` (sorted stably by start, end, then the low 32 bits of
// the id), every accumulator empty.
SketchSet new_token_sketches(std::vector<DefinitionSpan> spans, uint64_t seed);

// Prepares the set for the walk of another tree of the same file (an
// embedded region): a new seed, per-walk state cleared, accumulators kept.
void restart_token_sketches(SketchSet& set, uint64_t seed);

// Gives the set tokens to sign among the walked nodes (each before the first
// node that starts after it); `text` and `tokens` must outlive the set.
void splice_token_sketches(SketchSet& set, std::span<const SplicedToken> tokens, std::string_view text);

// Feeds one node of kind id `kind` (its ts_node_symbol, as the walk that
// visits it gives it); nodes must come in document order (pre-order).
// Comment nodes move the skip position; a leaf token past it is hashed into
// every span that contains it.
void sign_tokens(SketchSet& set, const NodeRef& node, uint16_t kind);

// One record per accumulator with at least 30 shingles, sorted by id, the
// first of each id kept. Consumes the set.
std::vector<SketchRecord> finish_token_sketches(SketchSet set);

}  // namespace tembic
