// The switch files: "encoder.dir" written as exactly the text and one line
// feed, replacing what was there, and into a missing directory an error and
// nothing written; "dense.channel" read as off only for "off".
#include "ann/switch_file.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "fs_fixture.h"

namespace tembic {
namespace {

std::string read_text(const std::string& path) {
  auto text = read_file_no_follow(path, 1 << 20);
  EXPECT_TRUE(text) << path;
  return text ? *text : std::string();
}

TEST(WriteIndexEncoderDir, WritesTheTextAndOneLineFeed) {
  TempTree t;
  t.write("encoder.dir.tmp", "left from a crash");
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

TEST(DenseChannelSwitch, OnlyOffSwitchesOff) {
  TempTree tree;
  EXPECT_TRUE(read_dense_channel(tree.root())) << "absent";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"off\n", false}, {" \t off \u3000\n", false}, {"on\n", true}, {"OFF", true},
      {"", true},       {"of f", true},              {"off\xff", true},
  };
  for (const auto& [text, on] : cases) {
    tree.write("dense.channel", text);
    EXPECT_EQ(read_dense_channel(tree.root()), on) << "[" << text << "]";
  }
}

}  // namespace
}  // namespace tembic
