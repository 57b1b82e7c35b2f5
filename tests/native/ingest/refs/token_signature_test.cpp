/*
 * Checks the signatures computed over the tokens of source spans. Most tests build Python text,
 * set up a signer with spans and a seed, feed it the parsed tree and then finish it, in that
 * order. Finishing gives one signature for each distinct span that holds enough tokens. The last
 * test skips the parser and fills a signer's bins by hand, to pin the final step alone.
 */
#include "ingest/refs/token_signature.h"

#include <gtest/gtest.h>

#include <string>

#include "core/parse.h"

namespace tembic {
namespace {

ParsedRoot parse_python(const std::string& text) {
  auto root = parse_source(text, QzLang::builtin(SupportLang::Python));
  EXPECT_TRUE(root);
  return std::move(*root);
}

// `n` identifier statements, one leaf token each.
std::string tokens(int n, const std::string& prefix = "t") {
  // Names repeat after seven, so long inputs hold few distinct shingles. The expected counts still
  // grow with n, which shows that every window is counted, not just the different ones.
  std::string s;
  for (int i = 0; i < n; ++i) s += prefix + std::to_string(i % 7) + "\n";
  return s;
}

// The root stays in a local while the tree is signed, because signing reads both its nodes and its
// source text. Finishing consumes the signer.
std::vector<TokenSignature> sign(const std::string& text, std::vector<SignatureSpan> spans, uint64_t seed = 42) {
  ParsedRoot root = parse_python(text);
  TokenSigner signer = signer_init(std::move(spans), seed);
  sign_tree(signer, root.root_node(), root.source);
  return signer_finish(std::move(signer));
}

TEST(TokenSignature, SigningFloorIsThirtyTwoTokens) {
  for (int n : {31, 32, 40}) {
    std::string text = tokens(n);
    auto sigs = sign(text, {{0, text.size(), 3}});
    if (n < 32) {
      EXPECT_TRUE(sigs.empty()) << n;
    } else {
      ASSERT_EQ(sigs.size(), 1u) << n;
      EXPECT_EQ(sigs[0].row, 3u);
      // A shingle is a window of three tokens, so 32 tokens give 30 and 40 give 38.
      EXPECT_EQ(sigs[0].shingles, static_cast<uint32_t>(n - 2));
    }
  }
}

TEST(TokenSignature, SameTokensSameSignatureAndSeedMatters) {
  std::string body = "def f(a, b):\n    return a + b * (a - b) / 2\n";
  std::string text = body + body + body;
  auto one = sign(text, {{0, text.size(), 0}});
  // The same token sequence with comments and other spacing in between.
  std::string spaced = "# head\n" + body + "  # mid\n\n" + body + body + "# tail\n";
  auto two = sign(spaced, {{0, spaced.size(), 5}});
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(one[0].signature, two[0].signature);
  EXPECT_EQ(one[0].shingles, two[0].shingles);
  auto other_seed = sign(text, {{0, text.size(), 0}}, 43);
  ASSERT_EQ(other_seed.size(), 1u);
  EXPECT_NE(other_seed[0].signature, one[0].signature);
  // Changing one identifier changes some bins.
  std::string changed = text;
  // Only the first of the three bodies changes, and the text keeps its length.
  changed.replace(changed.find("return a"), 8, "return q");
  auto three = sign(changed, {{0, changed.size(), 0}});
  ASSERT_EQ(three.size(), 1u);
  EXPECT_NE(three[0].signature, one[0].signature);
}

TEST(TokenSignature, NestedSpansDuplicateRowsAndSpansWithoutTokens) {
  std::string method = tokens(40, "m");
  std::string text = tokens(5, "c") + method + tokens(5, "d");
  const uint64_t ms = 10;  // "c0\n".."c4\n" is 15 bytes; start inside the class
  auto sigs = sign(text, {
                             {0, text.size(), 1},                // class
                             {15, 15 + method.size(), 2},        // method
                             {15, 15 + method.size(), 2},        // same row again: one signature
                             {ms, ms, 9},                        // empty: never opened
                         });
  // Four spans give two signatures. The class has 50 tokens and so 48 shingles; the method's 40
  // give 38.
  ASSERT_EQ(sigs.size(), 2u);
  EXPECT_EQ(sigs[0].row, 1u);
  EXPECT_EQ(sigs[1].row, 2u);
  EXPECT_EQ(sigs[1].shingles, 38u);
  EXPECT_EQ(sigs[0].shingles, 48u);
  EXPECT_GE(sigs[0].shingles, sigs[1].shingles);

  std::string only_comments = "# a\n# b\n";
  EXPECT_TRUE(sign(only_comments, {{0, only_comments.size(), 0}}).empty());
}

TEST(TokenSignature, EmptyBinsBorrowTheNextOccupiedBin) {
  TokenSigner signer = signer_init({{0, 10, 4}}, 0);
  auto& acc = signer.accumulators[0];
  acc.bins[10] = 0x1234;
  acc.bins[20] = 0x0155;
  // Thirty shingles are what 32 tokens give, the fewest that still earn a signature.
  acc.shingles = 30;
  auto sigs = signer_finish(std::move(signer));
  ASSERT_EQ(sigs.size(), 1u);
  for (int k = 0; k < 64; ++k) {
    // An empty bin takes the next occupied one upwards, wrapping past 63. Bin 15 borrows from 20
    // at distance 5: 5 * 21 + 0x55 = 190. Bin 21 wraps round to 10 at distance 53: 53 * 21 + 0x34
    // = 1165, which is 141 modulo 256.
    int target = (k > 10 && k <= 20) ? 20 : 10;
    int d = ((target - k) % 64 + 64) % 64;
    int low = target == 10 ? 0x34 : 0x55;
    EXPECT_EQ(sigs[0].signature[k], (d * 21 + low) % 256) << k;
  }
}

}  // namespace
}  // namespace tembic
