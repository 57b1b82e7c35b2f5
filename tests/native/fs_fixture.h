// Temporary directory trees for tests that walk or write files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/safe_fs.h"

namespace tembic {

// A fresh directory under TMPDIR, removed with everything in it at the end.
class TempTree {
 public:
  TempTree() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tembic-test-XXXXXX";
    char* made = mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    char* real = realpath(tmpl.c_str(), nullptr);
    root_ = real ? real : tmpl;
    std::free(real);
  }
  ~TempTree() { (void)remove_tree_no_follow(root_); }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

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

}  // namespace tembic
