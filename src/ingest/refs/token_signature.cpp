// Min-hash token signatures over 3-token shingles.
#include "ingest/refs/token_signature.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/xxh3.h"

namespace tembic {
namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kShingleMix = 0xC2B2AE3D27D4EB4Full;

// Looks the symbol's class up in a table that is filled on demand, so the string search over the
// type name runs once per grammar symbol. New slots start at 0, meaning not yet classified. A
// symbol counts as a comment when its type name contains "comment" anywhere, as "line_comment"
// does.
uint8_t classify(TokenSigner& signer, TSNode node) {
  const TSSymbol symbol = ts_node_symbol(node);
  if (symbol >= signer.kind_class.size()) signer.kind_class.resize(size_t{symbol} + 1, 0);
  uint8_t& cls = signer.kind_class[symbol];
  if (cls == 0) {
    const char* type = ts_node_type(node);
    cls = (type != nullptr && std::strstr(type, "comment") != nullptr) ? 1 : 2;
  }
  return cls;
}

// Slides the token into the three-token window and, once the window is full, folds one shingle
// into its bin. The first two tokens only fill the window, so n tokens give n - 2 shingles and 32
// tokens just reach the floor of 30.
void add_token(SignatureAccumulator& acc, uint64_t h) {
  acc.window[0] = acc.window[1];
  acc.window[1] = acc.window[2];
  acc.window[2] = h;
  if (acc.seen < 3) {
    ++acc.seen;
    if (acc.seen < 3) return;
  }
  // The two older hashes are rotated and multiplied differently, so the same tokens in another
  // order give another shingle. The top six bits then pick one of the 64 bins, which keeps its
  // smallest value.
  const uint64_t s = ((std::rotl(acc.window[1], 47) + std::rotl(acc.window[0], 23) * kGolden) * kShingleMix) ^ h;
  const size_t bin = static_cast<size_t>(s >> 58);
  const uint64_t value = s ^ (s >> 29);
  acc.bins[bin] = std::min(acc.bins[bin], value);
  // The count stops at its maximum, since wrapping to 0 would drop a huge definition below the
  // floor.
  if (acc.shingles != 0xFFFFFFFFu) ++acc.shingles;
}

}  // namespace

TokenSigner signer_init(std::vector<SignatureSpan> spans, uint64_t seed) {
  // The sort must come before the accumulators are set up, because both vectors share an index
  // afterwards, and admission in sign_tokens stops at the first span that starts too late.
  std::stable_sort(spans.begin(), spans.end(), [](const SignatureSpan& a, const SignatureSpan& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end < b.end;
    return a.row < b.row;
  });
  TokenSigner signer;
  signer.seed = seed;
  signer.accumulators.resize(spans.size());
  for (size_t i = 0; i < spans.size(); ++i) {
    signer.accumulators[i].bins.fill(kEmptyBin);
    signer.accumulators[i].end = spans[i].end;
  }
  signer.spans = std::move(spans);
  return signer;
}

void sign_tokens(TokenSigner& signer, TSNode node, std::string_view source) {
  const uint64_t start = ts_node_start_byte(node);
  const uint64_t end = ts_node_end_byte(node);
  if (classify(signer, node) == 1) {
    // A comment may have child nodes. Pre-order visits them after it, so remembering its end lets
    // the next test skip them all.
    signer.comment_end = std::max(signer.comment_end, end);
    return;
  }
  if (start < signer.comment_end || ts_node_child_count(node) != 0) return;

  auto& open = signer.open;
  // Ends are exclusive: a span [10, 20) is closed by a token that starts at 20.
  open.erase(std::remove_if(open.begin(), open.end(),
                            [&](size_t i) { return signer.accumulators[i].end <= start; }),
             open.end());
  while (signer.cursor < signer.spans.size()) {
    const SignatureSpan& s = signer.spans[signer.cursor];
    if (s.start > start) break;
    // A span that ended before this token is passed over for good. Nested spans are open together,
    // so an inner definition's tokens also count for the outer one.
    if (s.end > start) open.push_back(signer.cursor);
    ++signer.cursor;
  }
  if (open.empty()) return;

  const uint64_t k = signer.seed ^ ((uint64_t{ts_node_symbol(node)} + 1) * kGolden);
  uint64_t h;
  if (ts_node_is_named(node)) {
    // A range outside the text (never for a tree of this text) hashes what fits.
    const uint64_t b = std::min<uint64_t>(start, source.size());
    const uint64_t e = std::clamp<uint64_t>(end, b, source.size());
    h = XXH3_64bits_withSeed(source.data() + b, e - b, k);
  } else {
    // An unnamed token is hashed by its kind alone, without reading the source.
    h = k ^ (k >> 31);
  }
  for (size_t i : open) add_token(signer.accumulators[i], h);
}

std::vector<TokenSignature> signer_finish(TokenSigner&& signer) {
  std::vector<TokenSignature> out;
  for (size_t i = 0; i < signer.accumulators.size(); ++i) {
    const SignatureAccumulator& acc = signer.accumulators[i];
    if (acc.shingles < kSigningFloorShingles) continue;
    TokenSignature sig;
    sig.row = signer.spans[i].row;
    sig.shingles = acc.shingles;
    // An empty bin borrows from the next filled one, wrapping after bin 63, and each step adds 21
    // so that borrowed bytes differ from owned ones. If bin 5 is empty and bin 6 holds a value
    // with low byte 250, byte 5 becomes (21 + 250) % 256 = 15, while byte 6 is 250.
    for (size_t b = 0; b < 64; ++b) {
      uint8_t byte = 255;
      for (size_t d = 0; d < 64; ++d) {
        const uint64_t v = acc.bins[(b + d) % 64];
        if (v != kEmptyBin) {
          byte = static_cast<uint8_t>((d * 21 + (v & 0xFF)) % 256);
          break;
        }
      }
      sig.signature[b] = byte;
    }
    out.push_back(sig);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const TokenSignature& a, const TokenSignature& b) { return a.row < b.row; });
  // Only neighbours are compared, hence the sort by row. It is stable, so among spans sharing a
  // row the one with the smallest start, then end, is kept.
  out.erase(std::unique(out.begin(), out.end(),
                        [](const TokenSignature& a, const TokenSignature& b) { return a.row == b.row; }),
            out.end());
  return out;
}

void sign_tree(TokenSigner& signer, TSNode root, std::string_view source) {
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  while (true) {
    sign_tokens(signer, ts_tree_cursor_current_node(&cursor), source);
    if (ts_tree_cursor_goto_first_child(&cursor)) continue;
    bool moved = false;
    while (!moved) {
      if (ts_tree_cursor_goto_next_sibling(&cursor)) {
        moved = true;
      } else if (!ts_tree_cursor_goto_parent(&cursor)) {
        // Climbing past the root is the only way out of the loop, so the cursor is freed exactly
        // here.
        ts_tree_cursor_delete(&cursor);
        return;
      }
    }
  }
}

}  // namespace tembic
