// Real built generations for the search tests, and cheap copies of them: a
// copy hard-links every file of a built index into a new directory, so each
// copy is a distinct generation directory with the bytes of a real build.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "ann/ann_fixtures.h"
#include "base/safe_fs.h"
#include "index/generation/generation.h"

namespace tembic {

inline const SourceFiles& small_tree() {
  static const SourceFiles files = {
      {"app/models.py", "class Post:\n    def url(self):\n        return slug(self.title)\n"},
      {"app/util.py", "def slug(text):\n    return text.lower()\n"},
      {"tests/test_util.py", "def test_slug():\n    assert slug('A') == 'a'\n"},
  };
  return files;
}

// Copies the tree `from` to `to` (which must not exist), hard-linking files.
inline void copy_tree(const std::string& from, const std::string& to) {
  ASSERT_TRUE(make_dirs(to));
  auto names = list_dir(from);
  ASSERT_TRUE(names);
  for (const std::string& name : *names) {
    const std::string a = path_join(from, name), b = path_join(to, name);
    if (entry_type(a) == EntryType::Directory) {
      ASSERT_NO_FATAL_FAILURE(copy_tree(a, b));
    } else {
      ASSERT_TRUE(hard_link_or_copy(a, b)) << a;
    }
  }
}

// Dates a directory `seconds` in the past, as the commit's sweep sees it.
inline void set_dir_age(const std::string& dir, int seconds) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << dir;
}

// The small tree built once for a test suite; tests copy its index rather
// than build again.
class BuiltTreeSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    built_ = new BuiltGeneration();
    build_generation(small_tree(), *built_);
  }
  static void TearDownTestSuite() {
    delete built_;
    built_ = nullptr;
  }
  void SetUp() override { ASSERT_FALSE(built().dir.empty()) << "the small tree did not build"; }

  static const BuiltGeneration& built() { return *built_; }

  // A copy of the built index at `to`; the copy's live generation is its own.
  static std::string copy_index(const std::string& to) {
    copy_tree(built().index_dir, to);
    return to;
  }

 private:
  static inline BuiltGeneration* built_ = nullptr;
};

}  // namespace tembic
