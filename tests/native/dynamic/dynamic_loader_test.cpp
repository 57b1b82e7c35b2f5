/*
 * Checks how the configuration of a grammar library becomes a usable language, and how each kind
 * of failure is reported. A configuration is first resolved to a path and a symbol, then loaded
 * and published to a registry shared by the whole process. Failed batches leave that registry
 * empty, while the first successful one settles it, so the test that succeeds runs in a child
 * process and cannot disturb the others.
 */
#include "dynamic/dynamic_loader.h"

#include <gtest/gtest.h>

#include "in_child_process.h"
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/parse.h"
#include "language/qz_lang.h"
#include "test_paths.h"

namespace tembic {
namespace {

const std::string kLib = test_paths::kGrammarLib;

// Leaving out the symbol makes the loader derive it from the language name, as `mylang` becomes
// `tree_sitter_mylang`.
DynamicLangConfig config(LibraryPath path, std::optional<std::string> symbol = std::nullopt) {
  DynamicLangConfig c;
  c.library_path = std::move(path);
  c.language_symbol = std::move(symbol);
  c.extensions = {"myl"};
  return c;
}

// Joins the messages from the outermost error to its innermost cause.
std::string chain_text(const ErrorChainLink& e) {
  std::string out;
  for (const auto& m : error_chain_messages(e)) out += (out.empty() ? "" : " | ") + m;
  return out;
}

TEST(DynamicLoader, ResolveRegistration) {
  auto r = resolve_dynamic_registration("mylang", config(std::string("lib/x.so")), "/base");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->library_path, "/base/lib/x.so");
  EXPECT_EQ(r->symbol, "tree_sitter_mylang");
  EXPECT_EQ(resolve_dynamic_registration("m", config(std::string("/abs/x.so")), "/base")->library_path, "/abs/x.so");

  // From a map, the entry for the running target is chosen. If there is none, resolving fails and
  // does not fall back to another triple's library.
  std::map<std::string, std::string> by_triple = {{kTargetTriple, "mine.so"}, {"other-triple", "no.so"}};
  EXPECT_EQ(resolve_dynamic_registration("m", config(by_triple), "/b")->library_path, "/b/mine.so");
  auto missing = resolve_dynamic_registration("m", config(std::map<std::string, std::string>{{"x", "y"}}), "/b");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), std::string("Target dynamic lib `") + kTargetTriple + "` is not configure");
}

// The symbol with a zero byte inside is built with an explicit length, since a plain literal would
// end at that byte.
TEST(DynamicLoader, FailuresLeaveTheRegistryUnset) {
  struct Case {
    DynamicLangConfig cfg;
    std::string want;
  } cases[] = {
      {config(std::string("/no/such/lib.so")),
       "cannot get the absolute path of dynamic lib | No such file or directory (os error 2)"},
      {config(kLib, std::string("tree_sitter_absent")), "cannot read symbol | dlsym failed"},
      {config(kLib, std::string("tree_sitter_my\0lang", 18)),
       "cannot read symbol | interior zero element in parameter"},
      {config(kLib, std::string("tree_sitter_abi12")), "Incompatible tree-sitter parser version `12`"},
      {config(kLib, std::string("tree_sitter_abi16")), "Incompatible tree-sitter parser version `16`"},
  };
  for (const auto& c : cases) {
    auto s = register_dynamic_languages({{"mylang", c.cfg}}, "/");
    ASSERT_FALSE(s.ok());
    std::string got = chain_text(s.error());
    // Only the beginning is compared, so whatever detail follows the expected text may vary.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
  }
  EXPECT_TRUE(dynamic_languages_snapshot().empty());
}

// Files that must be refused before the loader touches them: a FIFO (opening
// it would block), a library cut after its first 1000 bytes (mapping its
// segments would fault past the end of the file), a text file, a folder.
void unloadable_file_checks() {
  alarm(60);  // a hang fails the child loudly instead of stalling the suite
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir_template[] = "/tmp/tembic-dl-test.XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string fifo = dir + "/grammar.fifo", cut = dir + "/cut.so", text = dir + "/text.so";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    std::ifstream in(kLib, std::ios::binary);
    std::string head(1000, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    ASSERT_EQ(in.gcount(), 1000);
    // Each temporary stream is flushed and closed at the end of its statement, so the files are
    // complete before the loader sees them.
    std::ofstream(cut, std::ios::binary) << head;
    std::ofstream(text) << "this text file is not a shared library\n";
  }
  const std::pair<std::string, std::string> cases[] = {
      {fifo, "cannot load lib | dlopen failed | " + fifo + ": not a regular file"},
      {cut, "cannot load lib | dlopen failed | " + cut + ": file too short"},
      {text, "cannot load lib | dlopen failed | " + text + ": invalid ELF header"},
      {dir, "cannot load lib | dlopen failed | " + dir + ": not a regular file"},
  };
  for (const auto& [path, want] : cases) {
    auto s = register_dynamic_languages({{"mylang", config(path)}}, "/");
    ASSERT_FALSE(s.ok()) << path;
    EXPECT_EQ(chain_text(s.error()), want);
  }
  EXPECT_TRUE(dynamic_languages_snapshot().empty());
  // The files go first because rmdir removes only an empty folder.
  for (const auto& f : {fifo, cut, text}) unlink(f.c_str());
  rmdir(dir.c_str());
}

// The child process also confines the alarm, whose signal would otherwise end the whole test
// program.
TEST(DynamicLoaderDeathTest, UnloadableFilesAreRefused) { expect_checks_pass_in_child(unloadable_file_checks); }

void register_checks() {
  // A failing first call leaves the registry open for the next one.
  ASSERT_FALSE(register_dynamic_languages({{"x", config(std::string("/missing.so"))}}, "/").ok());
  DynamicLangConfig mine = config(kLib);
  mine.extensions = {"myl", "shared"};
  // One zero byte at the end is accepted: 19 characters and the terminator make 20. The failure
  // table shows that a zero byte inside the name is refused.
  DynamicLangConfig other = config(kLib, std::string("tree_sitter_jsonish\0", 20));
  other.extensions = {"shared"};
  other.meta_var_char = U'%';
  ASSERT_TRUE(register_dynamic_languages({{"mylang", mine}, {"python", other}}, "/").ok());

  auto snap = dynamic_languages_snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].expando, U'$');
  EXPECT_EQ(snap[1].expando, U'%');  // expando defaults to the meta-variable character
  auto my = lang_from_name("mylang");
  ASSERT_TRUE(my.ok());
  EXPECT_EQ(*lang_of_path("a.shared"), *my);  // first row wins
  // A dynamic language named like a built-in alias is reached only by path.
  EXPECT_TRUE(lang_from_name("python")->is_builtin());
  auto root = parse_source("{\"a\": 1}", *my);
  ASSERT_TRUE(root.ok());
  EXPECT_FALSE(ts_node_has_error(root->root_node()));

  // A later successful call changes nothing.
  ASSERT_TRUE(register_dynamic_languages({{"late", config(kLib, std::string("tree_sitter_mylang"))}}, "/").ok());
  // The late batch reports success yet is ignored: the snapshot still has two rows and the name
  // `late` stays unknown.
  EXPECT_EQ(dynamic_languages_snapshot().size(), 2u);
  EXPECT_FALSE(lang_from_name("late").ok());
}

TEST(DynamicLoaderDeathTest, FirstSuccessfulBatchIsPublished) {
  expect_checks_pass_in_child(register_checks);
}

}  // namespace
}  // namespace tembic
