// Extraction keys and content digests.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/xxh3.h"
#include "ingest/pipeline/extraction_key.h"
#include "language/grammar_digest.h"

namespace tembic {
namespace {

TEST(ExtractionKey, RecordLayoutAndAgreementWithPathKey) {
  unsigned char record[28] = {};
  uint64_t g = 0x0102030405060708ull, r = 0x1112131415161718ull;
  for (int i = 0; i < 8; ++i) {
    // Both values are laid down least significant byte first whatever the host's byte order:
    // record[0] gets 0x08 from g and record[8] gets 0x18 from r. Bytes not set here or below stay
    // zero and are hashed too.
    record[i] = static_cast<unsigned char>(g >> (8 * i));
    record[8 + i] = static_cast<unsigned char>(r >> (8 * i));
  }
  record[16] = 4;
  record[24] = 1;
  EXPECT_EQ(extraction_key(g, r), XXH3_64bits(record, sizeof record));

  QzLang rust = QzLang::builtin(SupportLang::Rust);
  EXPECT_EQ(grammar_digest(rust), grammar_fingerprint(rust));
  EXPECT_EQ(grammar_digest_for_path("a/b.rs", r), extraction_key(grammar_digest(rust), r));
  EXPECT_EQ(grammar_digest_for_path("x.html", r),
            extraction_key(grammar_digest(QzLang::builtin(SupportLang::Html)), r));
  // Directory and file name do not enter the key. Two paths of the same language under the same
  // rules share it.
  EXPECT_EQ(grammar_digest_for_path("a.rs", r), grammar_digest_for_path("other/c.rs", r));
  EXPECT_FALSE(grammar_digest_for_path("no-language.zzz", r).has_value());
}

TEST(ExtractionKey, ContentDigestIsOfTheBytesAsGiven) {
  // Empty text has a digest like any other, the hash of zero bytes.
  EXPECT_EQ(content_digest(""), XXH3_64bits(nullptr, 0));
  EXPECT_NE(content_digest("a\n"), content_digest("a\r\n"));
}

}  // namespace
}  // namespace tembic
