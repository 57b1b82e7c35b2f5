// The content identifier a build commits for a fixed tree: the same with 1
// and 8 threads, and the same as the one recorded below. Every stored byte of
// a generation feeds the identifier, so a change to any file format, to what
// extraction or linking produce, or to how a build orders its output changes
// it; a rework that keeps all of them keeps it.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "index/driver/build_driver.h"
#include "file_times.h"
#include "fs_fixture.h"
#include "scoped_env.h"

namespace tembic {
namespace {

// File nodes and the manifest record absolute paths and times, so the tree
// lives at one fixed path with fixed times. Processes that run this test at
// once take turns through a lock beside it.
const std::string kFixtureRoot = "/tmp/tembic-content-id-fixture";

const std::vector<std::pair<std::string, std::string>> kFiles = {
    {"app/models.py",
     "from app.util import slug\n\nclass Post:\n    def __init__(self, title):\n        self.title = title\n\n"
     "    def url(self):\n        return slug(self.title)\n"},
    {"app/util.py", "def slug(text):\n    return text.lower().replace(' ', '-')\n"},
    {"web/main.ts",
     "import { render } from './view';\n\nexport function start(root: string): void {\n  render(root);\n}\n"},
    {"web/view.ts", "export function render(root: string): string {\n  return `<div>${root}</div>`;\n}\n"},
    {"core/list.c",
     "#include \"list.h\"\n\nstruct node { int value; struct node *next; };\n\n"
     "int list_len(struct node *n) {\n  int k = 0;\n  while (n) { k++; n = n->next; }\n  return k;\n}\n"},
    {"core/list.h", "#define LIST_MAX 64\nint list_len(struct node *n);\n"},
    {"cmd/main.go",
     "package main\n\nimport \"fmt\"\n\ntype Server struct{ Port int }\n\n"
     "func (s *Server) Run() { fmt.Println(s.Port) }\n\nfunc main() { (&Server{Port: 80}).Run() }\n"},
    {"src/lib.rs",
     "pub enum Shape { Circle(f64), Square(f64) }\n\n"
     "pub fn area(s: &Shape) -> f64 {\n    match s { Shape::Circle(r) => r * r * 3.0, Shape::Square(a) => a * a }\n}\n"},
    {"README.md", "# Demo\n\nA small tree of several languages.\n\n## Use\n\nRun it.\n"},
    {"config.json", "{\"name\": \"demo\", \"port\": 80}\n"},
};

// The identifier this tree commits (app/models.py's import from the package
// app links to app/util.py). The built-in outline text feeds the rule-set
// digest in every product's extraction key, so a change to the built-in
// rules (the last: C++ member functions defined in the class body) changes
// it too, as does a new format generation of the product record (the last:
// distinct keys).
constexpr const char* kRecordedId = "gen/333f02e31ab3bab554767dd901c93bd1\n";

class FixtureLock {
 public:
  FixtureLock() : fd_(::open((kFixtureRoot + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) (void)::flock(fd_, LOCK_EX);
  }
  ~FixtureLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

void write_fixture(const std::string& root) {
  const int64_t dated = int64_t{1767225600} * 1'000'000'000;  // 2026-01-01T00:00:00Z
  for (const auto& [rel, text] : kFiles) {
    const std::string path = path_join(root, rel);
    ASSERT_TRUE(make_dirs(path.substr(0, path.rfind('/'))));
    ASSERT_TRUE(write_file_atomic(path, text));
    ASSERT_TRUE(set_mtime(path, dated));
  }
}

std::string committed_id(const std::string& src, const char* threads) {
  ScopedEnv env("TEMBIC_INDEX_THREADS", threads);
  ScopedEnv cochange("TEMBIC_COCHANGE_COMMITS", "0");
  TempTree out;
  auto r = run_build(src, out.root());
  EXPECT_TRUE(r) << r.error().message;
  auto id = read_file_no_follow(path_join(out.root(), "CURRENT"), 256);
  return id ? *id : "<no CURRENT>";
}

TEST(ContentId, FixedTreeCommitsTheRecordedIdOnOneAndEightThreads) {
  FixtureLock lock;
  ASSERT_TRUE(lock.held());
  (void)remove_tree_no_follow(kFixtureRoot);
  write_fixture(kFixtureRoot);
  const std::string one = committed_id(kFixtureRoot, "1");
  const std::string eight = committed_id(kFixtureRoot, "8");
  (void)remove_tree_no_follow(kFixtureRoot);
  EXPECT_EQ(one, eight);
  EXPECT_EQ(one, kRecordedId);
}

}  // namespace
}  // namespace tembic
