// Token sketches: accumulation per token and densified reduction.
#include "ingest/refs/token_sketch.h"

#include <algorithm>
#include <bit>
#include <string_view>

#include "base/xxh3.h"

namespace tembic {

namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kMix = 0xC2B2AE3D27D4EB4Full;
constexpr uint32_t kMinShingles = 30;

// Classifies each kind id once and remembers the answer. The table is valid for one grammar only,
// which is why restart_token_sketches clears it.
bool is_comment_kind(SketchSet& set, const NodeRef& node, uint16_t sym) {
  if (sym >= set.kind_class.size()) set.kind_class.resize(std::size_t{sym} + 1, 0);
  uint8_t& c = set.kind_class[sym];
  if (c == 0) c = std::string_view(ts_node_type(node.node)).find("comment") != std::string_view::npos ? 1 : 2;
  return c == 1;
}

// Adds nothing to the bins until three tokens have been seen. From then on each token closes one
// shingle, made of it and the two before it.
void add_token(TokenSketch& s, uint64_t h) {
  s.window[0] = s.window[1];
  s.window[1] = s.window[2];
  s.window[2] = h;
  if (s.fill < 3) ++s.fill;
  if (s.fill < 3) return;
  const uint64_t x = ((std::rotl(s.window[1], 47) + std::rotl(s.window[0], 23) * kGolden) * kMix) ^ h;
  const uint64_t value = x ^ (x >> 29);
  uint64_t& bin = s.bins[x >> 58];
  if (value < bin) bin = value;
  if (s.count != 0xFFFFFFFFu) ++s.count;
}

// The spans that contain a leaf token at `start`, those before it left.
const std::vector<std::size_t>& open_spans_at(SketchSet& set, uint64_t start) {
  // The removal pass runs only when the position reaches the least open end. With [0, 100) and
  // [10, 40) open, open_until is 40: tokens at 12 to 39 skip the pass, and a token at 40 drops the
  // second span and raises the limit to 100.
  if (start >= set.open_until) {
    std::erase_if(set.open, [&](std::size_t i) { return set.sketches[i].end <= start; });
    set.open_until = UINT64_MAX;
    for (std::size_t i : set.open) set.open_until = std::min(set.open_until, set.sketches[i].end);
  }
  while (set.next < set.spans.size()) {
    const DefinitionSpan& s = set.spans[set.next];
    if (s.start > start) break;
    if (s.end > start) {
      set.open.push_back(set.next);
      // Each admission must lower the limit where needed, or a short span would stay open past its
      // end.
      set.open_until = std::min(set.open_until, set.sketches[set.next].end);
    }
    ++set.next;
  }
  return set.open;
}

// Mixes the kind into the seed, so equal text under different kinds hashes differently. Adding 1
// keeps kind 0 from leaving the bare seed.
uint64_t kind_key(const SketchSet& set, uint16_t kind) { return set.seed ^ ((uint64_t{kind} + 1) * kGolden); }

// Signs the spliced tokens that start before `before`.
void sign_spliced(SketchSet& set, uint64_t before) {
  while (set.spliced_next < set.spliced.size() && set.spliced[set.spliced_next].start < before) {
    const SplicedToken& t = set.spliced[set.spliced_next++];
    // The token is already consumed here, so one outside every span is simply dropped. The call
    // also brings set.open up to date for the loop below.
    if (open_spans_at(set, t.start).empty()) continue;
    const uint64_t k = kind_key(set, t.kind);
    uint64_t h = k ^ (k >> 31);
    // A named token whose range does not fit the text keeps the hash of its kind alone.
    if (t.named && t.end <= set.spliced_text.size() && t.start <= t.end)
      h = XXH3_64bits_withSeed(set.spliced_text.data() + t.start, t.end - t.start, k);
    for (std::size_t i : set.open) add_token(set.sketches[i], h);
  }
}

}  // namespace

void splice_token_sketches(SketchSet& set, std::span<const SplicedToken> tokens, std::string_view text) {
  set.spliced = tokens;
  set.spliced_text = text;
  set.spliced_next = 0;
}

SketchSet new_token_sketches(std::vector<DefinitionSpan> spans, uint64_t seed) {
  std::stable_sort(spans.begin(), spans.end(), [](const DefinitionSpan& a, const DefinitionSpan& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end < b.end;
    // Only the low 32 bits of the id are compared, as these become the record's definition number.
    return static_cast<uint32_t>(a.id) < static_cast<uint32_t>(b.id);
  });
  SketchSet set;
  set.sketches.resize(spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) set.sketches[i].end = spans[i].end;
  set.spans = std::move(spans);
  set.seed = seed;
  return set;
}

// Spans are admitted again from the first one, because the next tree may begin anywhere in the
// file. Token windows stay with the accumulators, so a definition's first token in the new tree
// forms a shingle with its last two from the earlier one. The position in the spliced tokens is
// also kept, so none is signed twice.
void restart_token_sketches(SketchSet& set, uint64_t seed) {
  set.seed = seed;
  set.open.clear();
  set.open_until = UINT64_MAX;
  set.next = 0;
  set.skip_until = 0;
  set.kind_class.clear();  // kind ids belong to one grammar
}

void sign_tokens(SketchSet& set, const NodeRef& node, uint16_t kind) {
  const uint64_t start = ts_node_start_byte(node.node);
  // Spliced tokens go first, even when this node is a comment or has children, because the open
  // spans only move forward. With spliced tokens at 40 and 55 and a node at 50, the one at 40 is
  // signed now; signed later, it would miss a span that ends at 45. The one at 55 waits.
  if (set.spliced_next < set.spliced.size()) sign_spliced(set, start);
  if (is_comment_kind(set, node, kind)) {
    set.skip_until = std::max<uint64_t>(set.skip_until, ts_node_end_byte(node.node));
    return;
  }
  if (start < set.skip_until || ts_node_child_count(node.node) != 0) return;
  if (open_spans_at(set, start).empty()) return;
  const uint64_t k = kind_key(set, kind);
  uint64_t h;
  if (ts_node_is_named(node.node)) {
    const std::string_view text = node.text();
    h = XXH3_64bits_withSeed(text.data(), text.size(), k);
  } else {
    h = k ^ (k >> 31);
  }
  for (std::size_t i : set.open) add_token(set.sketches[i], h);
}

std::vector<SketchRecord> finish_token_sketches(SketchSet set) {
  // Signs the spliced tokens that no later node came to flush; without this, those at the end of
  // the file would be lost.
  sign_spliced(set, UINT64_MAX);
  std::vector<SketchRecord> out;
  const std::size_t n = std::min(set.spans.size(), set.sketches.size());
  for (std::size_t i = 0; i < n; ++i) {
    const TokenSketch& s = set.sketches[i];
    if (s.count < kMinShingles) continue;
    SketchRecord r;
    r.definition = static_cast<uint32_t>(set.spans[i].id);
    r.shingles = s.count;
    for (std::size_t k = 0; k < 64; ++k) {
      r.sketch[k] = 255;
      for (std::size_t d = 0; d < 64; ++d) {
        // Bins are searched in a ring. If bin 63 is empty and bin 0 holds a value with low byte
        // 200, byte 63 becomes 21 + 200 = 221.
        const uint64_t v = s.bins[(k + d) % 64];
        if (v == TokenSketch::kEmptyBin) continue;
        r.sketch[k] = static_cast<uint8_t>((21 * d + (v & 0xFF)) % 256);
        break;
      }
    }
    out.push_back(r);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SketchRecord& a, const SketchRecord& b) { return a.definition < b.definition; });
  // The stable sort leaves records of one definition in span order, so the earliest span's record
  // survives.
  out.erase(std::unique(out.begin(), out.end(),
                        [](const SketchRecord& a, const SketchRecord& b) { return a.definition == b.definition; }),
            out.end());
  return out;
}

}  // namespace tembic
