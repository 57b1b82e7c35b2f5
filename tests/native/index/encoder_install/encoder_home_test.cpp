// The per-user home, the global enable file and the models-directory rule;
// concurrent enables serialised by the home's lock.
#include "index/encoder_install/encoder_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "fs_fixture.h"
#include "index/encoder_install/dir_lock.h"
#include "scoped_env.h"
#include "watchdog.h"

namespace tembic {
namespace {

// Compared as a whole by the tests below, since each lookup that needs a home has to fail with
// this same text.
const char* const kNoHome = "no home directory (set TEMBIC_HOME)";

TEST(TembicHomeDir, TembicHomeUnchangedElseHomeWithDotTembic) {
  struct Case {
    const char* tembic_home;
    const char* home;
    const char* expected;  // null: no home
  };
  // A home given directly keeps its trailing slash, while one derived from HOME is joined without
  // doubling it: both /p and /p/ give /p/.tembic.
  const Case cases[] = {
      {"/d", "/p", "/d"},
      {"/d/", nullptr, "/d/"},
      {"", "/p", ""},
      {nullptr, "/p", "/p/.tembic"},
      {nullptr, "/p/", "/p/.tembic"},
      {nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // Both variables are set or cleared for each row, so the values of the environment running the
    // tests cannot decide the outcome.
    ScopedEnv a("TEMBIC_HOME", c.tembic_home);
    ScopedEnv b("HOME", c.home);
    auto home = tembic_home_dir();
    auto file = global_encoder_dir_path();
    if (c.expected == nullptr) {
      ASSERT_FALSE(home);
      EXPECT_EQ(home.error().message, kNoHome);
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().message, kNoHome);
      continue;
    }
    ASSERT_TRUE(home && file);
    EXPECT_EQ(*home, c.expected);
    EXPECT_EQ(*file, path_join(c.expected, "encoder.dir"));
  }
}

TEST(ResolveModelsDir, ArgumentThenVariableThenHome) {
  ScopedEnv home("TEMBIC_HOME", "/h");
  {
    ScopedEnv models("TEMBIC_MODELS_DIR", "/m/");
    EXPECT_EQ(*resolve_models_dir(std::nullopt), "/m/");
    EXPECT_EQ(*resolve_models_dir(std::string("/arg")), "/arg");
  }
  ScopedEnv models("TEMBIC_MODELS_DIR", nullptr);
  EXPECT_EQ(*resolve_models_dir(std::nullopt), "/h/models");
  // From here no home can be found, and the lookup without an argument fails. The explicit
  // argument still works at the end, because it is taken before a home is needed.
  ScopedEnv no_home("TEMBIC_HOME", nullptr);
  ScopedEnv no_profile("HOME", nullptr);
  auto none = resolve_models_dir(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, kNoHome);
  EXPECT_EQ(*resolve_models_dir(std::string("/arg")), "/arg");
}

TEST(GlobalEncoderDir, WriteReplacesAndRemoveReportsWhetherOneWasThere) {
  TempTree t;
  ScopedEnv home("TEMBIC_HOME", nullptr);
  // The home is then .tembic below the temporary root, which does not exist yet, so the first
  // write has to create it.
  ScopedEnv profile("HOME", t.root().c_str());
  EXPECT_EQ(*remove_global_encoder_dir(), false);
  EXPECT_EQ(entry_type(t / ".tembic"), EntryType::Missing);  // no home made for nothing
  // The second round replaces the first one's text, and its missing directory shows that the path
  // is stored without checking that it exists.
  for (const char* dir : {"/models/first", "/no/such/dir"}) {
    auto path = write_global_encoder_dir(dir);
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, t / ".tembic/encoder.dir");
    EXPECT_EQ(*read_file_no_follow(*path, 4096), std::string(dir) + "\n");
    // The exact listing shows that no temporary is left over, while the lock file stays beside the
    // result.
    EXPECT_EQ(*list_dir(t / ".tembic"), (std::vector<std::string>{"encoder.dir", "encoder.dir.lock"}));
  }
  EXPECT_EQ(*remove_global_encoder_dir(), true);
  EXPECT_EQ(*remove_global_encoder_dir(), false);
  // A directory under the file's name makes both operations fail, and each error names the action,
  // the path and the system's reason.
  t.mkdir(".tembic/encoder.dir");
  auto removing = remove_global_encoder_dir();
  ASSERT_FALSE(removing);
  EXPECT_EQ(removing.error().message, "removing " + (t / ".tembic/encoder.dir") + ": Is a directory");
  auto writing = write_global_encoder_dir("/m");
  ASSERT_FALSE(writing);
  EXPECT_EQ(writing.error().message, "writing " + (t / ".tembic/encoder.dir") + ": Is a directory");

  t.write("file", "");
  // The parent of this home is a regular file, so creating the directory must fail before anything
  // is written.
  ScopedEnv blocked("TEMBIC_HOME", (t / "file/home").c_str());
  auto creating = write_global_encoder_dir("/m");
  ASSERT_FALSE(creating);
  EXPECT_EQ(creating.error().message, "creating " + (t / "file/home") + ": Not a directory");
}

TEST(GlobalEncoderDir, ConcurrentEnablesNeverMeetInTheTemporary) {
  TempTree t;
  ScopedEnv home("TEMBIC_HOME", t.root().c_str());
  Watchdog dog("concurrent enables");
  // Keep this at ten or fewer: the length check at the end relies on writer numbers of one digit.
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w)
    threads.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r)
        if (!write_global_encoder_dir("/models/writer-" + std::to_string(w))) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string text = *read_file_no_follow(t / "encoder.dir", 4096);
  EXPECT_EQ(text.rfind("/models/writer-", 0), 0u) << text;
  // Every writer's text is 15 + 1 + 1 = 17 bytes long, so a file mixed from two writes or cut
  // short would show up here, whichever thread came last.
  EXPECT_EQ(text.size(), std::string("/models/writer-0\n").size()) << text;
  EXPECT_EQ(entry_type(t / "encoder.dir.tmp"), EntryType::Missing);
}

TEST(DirLock, SecondHolderWaitsForTheFirst) {
  TempTree t;
  Watchdog dog("dir lock");
  auto first = DirLock::acquire(t.root(), "install.lock");
  ASSERT_TRUE(first) << first.error().message;
  std::atomic<bool> released{false};
  std::atomic<bool> order_ok{false};
  std::thread second([&] {
    auto lock = DirLock::acquire(t.root(), "install.lock");
    // Read while the lock is held, so false means the second holder got in before the first let
    // go.
    order_ok = lock && released.load();
  });
  // Gives the second thread time to reach the lock. If it is slower than that the test still
  // passes, but it then no longer shows any waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Must be set before the lock is given up, or the second thread could get in and still read
  // false.
  released = true;
  *first = DirLock();  // releases
  second.join();
  EXPECT_TRUE(order_ok.load());
  // The lock file's directory has to exist already; acquiring does not create it.
  auto missing = DirLock::acquire(t / "missing", "install.lock");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "locking " + (t / "missing/install.lock") + ": No such file or directory");
}

}  // namespace
}  // namespace tembic
