// The test images' own field-by-field layout against the module's writers:
// on every sound image both give the same bytes, so the damaged images the
// readers are tested with differ from a written file only where a test
// damages them.
#include "ann/product_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ann/ann_files_writer.h"
#include "ann/ann_fixtures.h"
#include "ann/dense_files_writer.h"

namespace tembic {
namespace {

TEST(ProductImage, SoundImagesAreWrittenInTheLayoutTheTestsDescribe) {
  const std::vector<PostingsImage> postings = {
      postings_of_documents(7, 0, {}),
      postings_of_documents(7, 4, {{0, {"parse", "config", "parse"}}, {3, {"config"}}, {9, {"late"}}}),
      postings_of_documents(~uint64_t{0}, 2, {{1, std::vector<std::string>(300, "many")}}),
  };
  for (size_t i = 0; i < postings.size(); ++i) {
    ASSERT_TRUE(postings[i].sound()) << i;
    EXPECT_EQ(postings[i].bytes(), postings[i].field_bytes()) << "postings " << i;
  }

  AnnFilesImage files;
  files.stamp = 0x1122334455667788ULL;
  EXPECT_EQ(files.bytes(), files.field_bytes()) << "an empty file table";
  files.entries = {{"a/x.py", 0, 3, 0xabc}, {"a/\xff.py", 3, 1, 0}, {"", 4, 0, ~uint64_t{0}}};
  ASSERT_TRUE(files.sound());
  EXPECT_EQ(files.bytes(), files.field_bytes()) << "a file table";

  struct Rows {
    uint32_t width;
    std::vector<uint64_t> ids;
  };
  for (const Rows& r : {Rows{4, {}}, Rows{3, {5}}, Rows{5, {1, 2, 9}}, Rows{8, {0, 1}}}) {
    std::vector<float> values(r.ids.size() * r.width);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 7) - 3.25f;
    const DenseRowsImage img = dense_rows_from(42, r.width, r.ids, values);
    EXPECT_EQ(dense_rows_bytes(img), dense_rows_field_bytes(img)) << r.width << " × " << r.ids.size();
  }
}

}  // namespace
}  // namespace tembic
