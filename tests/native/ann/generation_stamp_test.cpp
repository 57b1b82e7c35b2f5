// The generation stamp of real built generations, and warm-up files stamped
// for them: used by their own generation, ignored by the next.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ann/generation_stamp.h"
#include "ann/postings.h"
#include "ann_fixtures.h"
#include "base/mapped_file.h"
#include "base/xxh3.h"
#include "kg/store_conventions.h"

namespace tembic {
namespace {

// Builds small source trees into generations on disk and checks what ties a warm-up file to one of
// them. The first test recomputes the stamp from the node slab files read back from disk. The
// second writes postings under the current stamp, reads them back, then rebuilds into the same
// variable and copies the old file across. Each step relies on the one before, so setup uses fatal
// assertions.
const SourceFiles kTree = {
    {"app/models.py", "class Post:\n    def render_title(self):\n        return self.title\n"},
    {"app/util.py", "def slug_text(text):\n    return text.lower()\n"},
    {"web/view.ts", "export function renderView(root: string): string {\n  return root;\n}\n"},
};

TEST(GenerationStamp, IsTheDigestOfTheNodeSlabFilesInBucketOrder) {
  BuiltGeneration g;
  ASSERT_NO_FATAL_FAILURE(build_generation(kTree, g));
  // With a single slab the forward and reversed joins would be the same bytes, and the order check
  // below could not hold.
  ASSERT_GT(g.graph.slabs.size(), 1u);
  std::vector<std::string> slabs;
  for (uint32_t b = 0; b < g.graph.slabs.size(); ++b) {
    auto bytes = read_file_no_follow(path_join(g.dir, "nodes/" + slab_name(b, ".tseg")), uint64_t{1} << 30);
    ASSERT_TRUE(bytes) << bytes.error().message;
    slabs.push_back(std::move(*bytes));
  }
  std::string in_order, reversed;
  for (const std::string& s : slabs) in_order += s;
  for (auto it = slabs.rbegin(); it != slabs.rend(); ++it) reversed += *it;
  EXPECT_EQ(g.stamp, xxh3_64(in_order));
  EXPECT_NE(g.stamp, xxh3_64(reversed));
}

TEST(GenerationStamp, PostingsOfOneGenerationAreIgnoredByTheNext) {
  BuiltGeneration g;
  ASSERT_NO_FATAL_FAILURE(build_generation(kTree, g));
  const PostingsImage img =
      postings_of_documents(g.stamp, g.graph.node_count, documents_of_graph(g.graph));
  ASSERT_NO_FATAL_FAILURE(write_postings_fixture(g.dir, img));
  ASSERT_NO_FATAL_FAILURE(write_tier_record_fixture(g.dir, lexical_tier_record(), Bm25Verdict{true, "fixture"}));

  const auto postings = read_postings_file(g.dir, g.stamp, g.graph.node_count);
  ASSERT_TRUE(postings);
  EXPECT_EQ(postings->doc_lengths.size(), g.graph.node_count);
  // The node named render_title is the one document holding both its terms.
  std::optional<uint64_t> render_title;
  // The optional keeps "not found" apart from node id 0, which is a valid id.
  for (uint64_t id = 0; id < g.graph.node_count; ++id)
    if (node_name(g.graph, id) == "render_title") render_title = id;
  ASSERT_TRUE(render_title);
  const auto records = postings_lookup(*postings, "title");
  ASSERT_TRUE(records);
  bool found = false;
  // Each record starts with a little-endian 32-bit document number, compared here with the node
  // id. The bound admits whole records only, and the scan accepts the node at any position in the
  // list.
  for (size_t at = 0; at + kPostingRecordSize <= records->size(); at += kPostingRecordSize)
    found |= *read_le_at<uint32_t>(*records, at) == *render_title;
  EXPECT_TRUE(found);
  EXPECT_EQ(read_ann_model_json(g.dir)->bm25, true);

  // Copied first because the next build overwrites the directory and stamp in g, while the old
  // postings are still read from this path.
  const std::string old_dir = g.dir;
  const uint64_t old_stamp = g.stamp;
  ASSERT_NO_FATAL_FAILURE(build_generation({{"app/util.py", "def slug_words(text):\n    return text\n"}}, g));
  ASSERT_NE(g.dir, old_dir);
  EXPECT_NE(g.stamp, old_stamp);
  auto stale = read_file_no_follow(path_join(old_dir, "postings.bin"), uint64_t{1} << 30);
  ASSERT_TRUE(stale);
  ASSERT_TRUE(write_file_atomic(path_join(g.dir, "postings.bin"), *stale));
  EXPECT_FALSE(read_postings_file(g.dir, g.stamp, g.graph.node_count));
  // The tier record carries no stamp: it moves into the new generation.
  EXPECT_EQ(read_ann_model_json(g.dir)->bm25, true);
}

}  // namespace
}  // namespace tembic
