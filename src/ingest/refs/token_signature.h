// Token signatures: a 64-byte one-permutation min-hash of the 3-token shingles
// of a definition's source tokens (comments skipped), from which similarity
// pairing estimates how alike two definitions are. One `TokenSigner` serves
// one extraction of one file; it is fed every node of the file's tree in
// pre-order and yields the signatures of the definitions of at least 32 tokens.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

namespace tembic {

// One definition of a file: [start, end) in bytes and its row among the file's nodes.
struct SignatureSpan {
  uint64_t start = 0;
  uint64_t end = 0;
  uint32_t row = 0;
};

inline constexpr uint64_t kEmptyBin = ~uint64_t{0};
inline constexpr uint32_t kSigningFloorShingles = 30;  // 32 tokens

struct SignatureAccumulator {
  std::array<uint64_t, 64> bins;
  uint64_t end = 0;
  std::array<uint64_t, 3> window{};  // oldest first
  uint64_t seen = 0;  // tokens seen, up to 3
  uint32_t shingles = 0;  // saturating
};

struct TokenSigner {
  std::vector<SignatureSpan> spans;  // sorted by (start, end, row)
  std::vector<SignatureAccumulator> accumulators;  // parallel to spans
  uint64_t seed = 0;  // grammar digest of the file's language
  size_t cursor = 0;  // first span not yet opened or skipped
  std::vector<size_t> open;  // spans containing the current position, in opening order
  uint64_t comment_end = 0;
  std::vector<uint8_t> kind_class;  // by grammar symbol: 0 unknown, 1 comment, 2 other
};

struct TokenSignature {
  uint32_t row = 0;
  std::array<uint8_t, 64> signature{};
  uint32_t shingles = 0;
};

// Sorts the spans and gives each an empty accumulator.
TokenSigner signer_init(std::vector<SignatureSpan> spans, uint64_t seed);

// Feeds one node; `source` is the text the tree was parsed from (named
// tokens hash their text). Call for every node in pre-order.
void sign_tokens(TokenSigner& signer, TSNode node, std::string_view source);

// The signatures of the definitions that reached the floor, by row, one per row.
std::vector<TokenSignature> signer_finish(TokenSigner&& signer);

// Feeds every node under `root` (itself first) in pre-order with a tree cursor.
void sign_tree(TokenSigner& signer, TSNode root, std::string_view source);

}  // namespace tembic
