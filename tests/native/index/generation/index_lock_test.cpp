// The index's writer lock: held from acquire to destruction (a move hands it
// on), exclusive against every other holder, and its refusals.
#include "index/generation/index_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fs_fixture.h"

namespace tembic {
namespace {

// Whether another holder could take the lock on `dir` now, asked without
// waiting through a description of its own.
bool lock_is_free(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << dir;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  EXPECT_TRUE(free || errno == EWOULDBLOCK);
  ::close(fd);
  return free;
}

TEST(IndexWriterLock, IsHeldUntilItsLastOwnerEnds) {
  TempTree t;
  EXPECT_TRUE(lock_is_free(t.root()));
  std::optional<IndexWriterLock> moved;
  {
    auto lock = IndexWriterLock::acquire(t.root());
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_FALSE(lock_is_free(t.root()));
    moved.emplace(std::move(*lock));
  }
  EXPECT_FALSE(lock_is_free(t.root())) << "the moved-from lock let go";
  moved.reset();
  EXPECT_TRUE(lock_is_free(t.root()));
  // Reached through a link, as any open of the index is: the same lock.
  t.symlink(t.root(), "link");
  auto through_link = IndexWriterLock::acquire(t / "link");
  ASSERT_TRUE(through_link) << through_link.error().message;
  EXPECT_FALSE(lock_is_free(t.root()));
}

TEST(IndexWriterLock, RefusesWhatIsNotADirectory) {
  TempTree t;
  t.write("file");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {t / "missing", "cannot open index directory " + (t / "missing") + ": No such file or directory"},
      {t / "file", "cannot open index directory " + (t / "file") + ": Not a directory"},
  };
  for (const auto& [dir, message] : cases) {
    auto lock = IndexWriterLock::acquire(dir);
    ASSERT_FALSE(lock) << dir;
    EXPECT_EQ(lock.error().message, message);
  }
}

}  // namespace
}  // namespace tembic
