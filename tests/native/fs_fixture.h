// Temporary directory trees for tests that walk or write files.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/safe_fs.h"
#include "file_times.h"

namespace tembic {

// A fresh directory under TMPDIR, by its canonical path. The caller removes
// it; TempTree does that on its own.
inline std::string make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tembic-test-XXXXXX";
  char* made = mkdtemp(tmpl.data());
  EXPECT_NE(made, nullptr);
  char* real = realpath(tmpl.c_str(), nullptr);
  std::string root = real ? real : tmpl;
  std::free(real);
  return root;
}

// A fresh directory under TMPDIR, removed with everything in it at the end.
class TempTree {
 public:
  TempTree() : root_(make_temp_dir()) {}
  ~TempTree() { (void)remove_tree_no_follow(root_); }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }
  std::string operator/(const std::string& rel) const { return path_join(root_, rel); }

  // Writes `content` to `rel`, creating its directories.
  void write(const std::string& rel, const std::string& content = "x\n") const {
    std::string full = path(rel);
    size_t slash = full.rfind('/');
    (void)make_dirs(full.substr(0, slash));
    std::ofstream(full, std::ios::binary) << content;
  }
  void mkdir(const std::string& rel) const { (void)make_dirs(path(rel)); }
  void symlink(const std::string& target, const std::string& rel) const {
    ASSERT_EQ(::symlink(target.c_str(), path(rel).c_str()), 0);
  }

 private:
  std::string root_;
};

// Writes `text` to `path` (creating its directories) with times an hour in
// the past, so that no entry is racy against a manifest written right after.
inline void put_old(const std::string& path, std::string_view text) {
  ASSERT_TRUE(make_dirs(path.substr(0, path.rfind('/'))));
  ASSERT_TRUE(write_file_atomic(path, text));
  ASSERT_TRUE(set_age(path, 3600));
}

}  // namespace tembic
