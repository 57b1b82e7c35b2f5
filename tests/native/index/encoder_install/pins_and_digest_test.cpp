// The pin table (the compiled-in one is empty until filled, and every
// missing value is named) and the file digest.
#include <gtest/gtest.h>

#include <string>

#include "fs_fixture.h"
#include "index/encoder_install/install_encoder.h"
#include "index/encoder_install/pinned_files.h"
#include "index/encoder_install/sha256.h"
#include "index/test_hooks.h"
#include "scoped_env.h"

namespace tembic {
namespace {

// A SHA-256 digest in hex has 64 digits, so these two pass the format check without being the
// digest of real content.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

// With no table set through the hook, the compiled-in one is used, and it has no host. The test
// depends on that: filling in the host makes it fail. The install must hand on the table's message
// unchanged.
TEST(EncoderPins, CompiledInTableRefusesEveryInstallBeforeTouchingAnything) {
  set_pinned_files_test_hook(std::nullopt);
  auto rows = pinned_encoder_files();
  ASSERT_FALSE(rows);
  const std::string refusal = "the encoder weights are not pinned: this build carries no model hub host";
  EXPECT_EQ(rows.error().message, refusal);
  TempTree t;
  for (bool f16 : {false, true}) {
    int notices = 0;
    auto installed = install_encoder_variant(f16, t / "models", [&](std::string_view) { ++notices; });
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, refusal);
    // Zero notices together with the absent `models` directory show that the pins are checked
    // before the first message and before the first directory is made.
    EXPECT_EQ(notices, 0);
  }
  EXPECT_EQ(entry_type(t / "models"), EntryType::Missing);
}

// The rows come back in a fixed order, not the document's: config.json stands first in the text
// and last in the result. A size of 0 is accepted, unlike the null and -1 refused below.
TEST(EncoderPins, FilledDocumentGivesTheRowsAndAGapIsNamed) {
  const std::string files = R"("files":[{"name":"config.json","sha256":")" + kDigestA + R"(","size":3},)" +
                            R"({"name":"model.safetensors","sha256":")" + kDigestB + R"(","size":1000},)" +
                            R"({"name":"tokenizer.json","sha256":")" + kDigestA + R"(","size":0}])";
  auto rows = parse_encoder_pins(R"({"host":"hub.example",)" + files + "}");
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].name, "model.safetensors");
  EXPECT_EQ((*rows)[0].url, "https://hub.example/nomic-ai/CodeRankEmbed/resolve/main/model.safetensors");
  EXPECT_EQ((*rows)[0].sha256, kDigestB);
  EXPECT_EQ((*rows)[0].size, 1000u);
  EXPECT_EQ((*rows)[1].url, "https://hub.example/nomic-ai/CodeRankEmbed/resolve/main/tokenizer.json");
  EXPECT_EQ((*rows)[2].name, "config.json");
  EXPECT_EQ((*rows)[2].size, 3u);

  struct Case {
    std::string doc;
    std::string missing;
  };
  const std::string upper(64, 'A');
  // The rows follow the order of the checks: the host, then for each file its digest before its
  // size, with model.safetensors ahead of tokenizer.json. Only the first gap is named, so an empty
  // file list reports the model's digest. An uppercase digest counts as missing.
  const Case cases[] = {
      {R"({"host":"",)" + files + "}", "model hub host"},
      {R"({"files":[]})", "model hub host"},
      {R"({"host":"h","files":[]})", "sha256 of model.safetensors"},
      {R"({"host":"h","files":[{"name":"model.safetensors","sha256":")" + upper + R"(","size":1}]})",
       "sha256 of model.safetensors"},
      {R"({"host":"h","files":[{"name":"model.safetensors","sha256":")" + kDigestA + R"(","size":null}]})",
       "size of model.safetensors"},
      {R"({"host":"h","files":[{"name":"model.safetensors","sha256":")" + kDigestA + R"(","size":-1}]})",
       "size of model.safetensors"},
      {R"({"host":"h","files":[{"name":"model.safetensors","sha256":")" + kDigestA + R"(","size":1}]})",
       "sha256 of tokenizer.json"},
  };
  for (const Case& c : cases) {
    auto refused = parse_encoder_pins(c.doc);
    ASSERT_FALSE(refused) << c.doc;
    EXPECT_EQ(refused.error().message,
              "the encoder weights are not pinned: this build carries no " + c.missing);
  }
}

TEST(Sha256FileHex, DigestsAndFailures) {
  TempTree t;
  t.write("abc", "abc");
  t.write("empty", "");
  t.write("big", std::string((1 << 20) + 3, 'a'));  // across the 1 MiB read size
  EXPECT_EQ(*sha256_file_hex(t / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(*sha256_file_hex(t / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The reference digest is fed as 10 bytes and then the rest, a split off SHA-256's 64-byte block
  // boundary, so `update` has to carry a partial block from one call to the next.
  Sha256 pieces;
  const std::string big((1 << 20) + 3, 'a');
  pieces.update({reinterpret_cast<const uint8_t*>(big.data()), 10});
  pieces.update({reinterpret_cast<const uint8_t*>(big.data()) + 10, big.size() - 10});
  EXPECT_EQ(*sha256_file_hex(t / "big"), pieces.finish_hex());
  // The two failures happen at different steps: a missing path fails at the open, while a
  // directory can be opened for reading and fails at the first read. The message prefix tells them
  // apart.
  auto missing = sha256_file_hex(t / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "opening " + (t / "missing") + ": No such file or directory");
  auto dir = sha256_file_hex(t.root());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message, "reading " + t.root() + ": Is a directory");
}

}  // namespace
}  // namespace tembic
