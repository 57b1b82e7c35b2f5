// "encoder.dir": exactly the text and one line feed, replacing what was
// there; into a missing directory an error and nothing written.
#include "ann/index_encoder_dir.h"

#include <gtest/gtest.h>

#include <string>

#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "fs_fixture.h"

namespace tembic {
namespace {

// Calls write_index_encoder_dir on a fresh TempTree and checks both the bytes it leaves and the
// directory listing. read_text turns a failed read into a test failure plus an empty string, so
// the comparison after it still runs.
std::string read_text(const std::string& path) {
  auto text = read_file_no_follow(path, 1 << 20);
  EXPECT_TRUE(text) << path;
  return text ? *text : std::string();
}

TEST(WriteIndexEncoderDir, WritesTheTextAndOneLineFeed) {
  TempTree t;
  // A stale file of this name must be gone after the first write: the listing below accepts
  // encoder.dir alone.
  t.write("encoder.dir.tmp", "left from a crash");
  // The second text is shorter than the first, so old bytes left behind would show.
  for (const std::string text : {"/models/enc-v1", "", "off", " two words\t"}) {
    ASSERT_TRUE(write_index_encoder_dir(t.root(), text)) << text;
    EXPECT_EQ(read_text(t / "encoder.dir"), text + "\n");
    auto names = list_dir(t.root());
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{"encoder.dir"});
  }
}

TEST(WriteIndexEncoderDir, MissingDirectoryFailsAndLeavesNothing) {
  TempTree t;
  const std::string missing = t / "no-such-index";
  const auto st = write_index_encoder_dir(missing, "/models/enc");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("No such file or directory"), std::string::npos) << st.error().message;
  auto names = list_dir(t.root());
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
}

}  // namespace
}  // namespace tembic
