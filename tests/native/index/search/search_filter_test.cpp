// The search filter on a built tree: what each resolved filter lets through
// (kinds, languages, exported nodes, test files against vendored and
// generated ones, suffixes and prefixes, canonical or as given), the two
// resolution errors and their order, and nodes that cannot be read.
#include "index/search/search_filter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "index/search/search_fixtures.h"
#include "index/search/searcher.h"
#include "kg/node_access.h"

namespace tembic {
namespace {

// Turns filter text into a ResolvedFilter or an error with resolve_search_filter, then asks
// node_passes_filter about one node id at a time, on a tree of five small files. The fixture
// builds and opens that tree once and the tests share it without writing to it. Results are
// compared as sets of labels, so neither node ids nor their order matter to the expectations. A
// last test covers ids outside the table and the callable that filter_predicate makes.
const SourceFiles& filter_tree() {
  static const SourceFiles files = {
      {"app/models.py", "class Post:\n    def url(self):\n        return slug(self.title)\n"},
      {"app/util.js", "export function slug(text) { return text; }\nfunction helper() {}\n"},
      {"tests/test_util.py", "def test_slug():\n    pass\n"},
      {"vendor/lib.py", "def vendored_fn():\n    pass\n"},
      {"api/schema_generated.py", "def generated_fn():\n    pass\n"},
  };
  return files;
}

// Runs the body with the working directory at `dir`, then goes back.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    // With a null buffer getcwd allocates the result itself, so the text is copied to old_ and the
    // buffer freed here; on failure it returns null and old_ stays empty.
    char* was = ::getcwd(nullptr, 0);
    if (was) {
      old_ = was;
      std::free(was);
    }
    // A failed chdir leaves the process where it was and relative paths would mean something else,
    // so a test asserts ok() before it relies on the directory.
    ok_ = ::chdir(dir.c_str()) == 0;
  }
  ~ScopedCwd() {
    if (!old_.empty()) (void)::chdir(old_.c_str());
  }
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

class SearchFilterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    built_ = new BuiltGeneration();
    build_generation(filter_tree(), *built_);
    auto s = load_search_index(built_->dir, built_->index_dir);
    if (s) searcher_ = new std::shared_ptr<const Searcher>(std::move(*s));
  }
  static void TearDownTestSuite() {
    delete searcher_;
    searcher_ = nullptr;
    delete built_;
    built_ = nullptr;
  }
  // A fatal failure in SetUp skips the test body, so searcher() can dereference its pointers
  // without a check.
  void SetUp() override { ASSERT_TRUE(searcher_) << "the filter tree did not build or open"; }

  static const Searcher& searcher() { return **searcher_; }
  static const BuiltGeneration& built() { return *built_; }

  // A node as the tables name it: its name, or for a file node its path
  // below the source root.
  static std::string label(uint64_t id) {
    auto row = node_row(searcher().graph, id);
    if (!row) return "<unreadable>";
    if (row->kind == NodeKind::File) return std::string(row->path.substr(built().src.size() + 1));
    return std::string(row->name);
  }

  static std::set<std::string> passing(const ResolvedFilter& f) {
    std::set<std::string> out;
    for (uint64_t id = 0; id < searcher().graph.node_count; ++id)
      if (node_passes_filter(f, searcher(), id)) out.insert(label(id));
    return out;
  }

 private:
  static inline BuiltGeneration* built_ = nullptr;
  static inline std::shared_ptr<const Searcher>* searcher_ = nullptr;
};

// Twelve labels: five files and the seven classes, methods and functions in them. They are all
// different, so the sets merge no two nodes; a name added to filter_tree has to keep that true and
// be added here.
const std::set<std::string> kEveryNode = {
    "app/models.py", "Post",       "url",         "app/util.js",           "slug",        "helper",
    "vendor/lib.py", "vendored_fn", "tests/test_util.py", "test_slug", "api/schema_generated.py", "generated_fn",
};

TEST_F(SearchFilterTest, EveryNodeOfTheTreeIsNamedByTheTables) {
  std::set<std::string> all;
  for (uint64_t id = 0; id < searcher().graph.node_count; ++id) all.insert(label(id));
  EXPECT_EQ(all, kEveryNode);
}

TEST_F(SearchFilterTest, ResolvedFiltersLetThroughTheirNodes) {
  const std::string src = built().src;
  struct Case {
    const char* name;
    SearchFilter filter;
    std::set<std::string> passing;
  };
  // The lists follow from the tree. url is missing under FUNCTION because a def inside a class has
  // another kind, and helper is the one label missing from the exported nodes. In the last case
  // the kind leaves five functions, the .py suffix drops slug and helper, and the exclusion of
  // tests drops test_slug, which leaves vendored_fn and generated_fn.
  const std::vector<Case> cases = {
      {"the empty filter", {}, kEveryNode},
      {"a kind in capitals", {.kind = "FUNCTION"}, {"slug", "helper", "vendored_fn", "test_slug", "generated_fn"}},
      {"a kind in lower case", {.kind = "class"}, {"Post"}},
      {"a language by name",
       {.lang = "python"},
       {"app/models.py", "Post", "url", "vendor/lib.py", "vendored_fn", "tests/test_util.py", "test_slug",
        "api/schema_generated.py", "generated_fn"}},
      {"a language by its display name", {.lang = "JavaScript"}, {"app/util.js", "slug", "helper"}},
      {"exported nodes only",
       {.exported = true},
       {"app/models.py", "Post", "url", "app/util.js", "slug", "vendor/lib.py", "vendored_fn", "tests/test_util.py",
        "test_slug", "api/schema_generated.py", "generated_fn"}},
      {"tests excluded, vendored and generated kept",
       {.exclude_tests = true},
       {"app/models.py", "Post", "url", "app/util.js", "slug", "helper", "vendor/lib.py", "vendored_fn",
        "api/schema_generated.py", "generated_fn"}},
      {"a path suffix", {.path = "util.js"}, {"app/util.js", "slug", "helper"}},
      {"a suffix across a separator", {.path = "/lib.py"}, {"vendor/lib.py", "vendored_fn"}},
      {"an absolute prefix that names no file, compared as given",
       {.prefix = src + "/app/mod"},
       {"app/models.py", "Post", "url"}},
      {"an absolute prefix of a directory", {.prefix = src + "/vendor/"}, {"vendor/lib.py", "vendored_fn"}},
      {"every field together",
       {.prefix = src + "/",
        .path = ".py",
        .kind = "function",
        .lang = "python",
        .exported = true,
        .exclude_tests = true},
       {"vendored_fn", "generated_fn"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = resolve_search_filter(c.filter);
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(passing(*f), c.passing);
  }
}

TEST_F(SearchFilterTest, RelativePrefixesResolveAgainstTheWorkingDirectory) {
  const std::string root = built().tree.root();
  // The expected text is built from the canonical path because the temporary root may itself be
  // reached through a symbolic link.
  const auto canonical_app = canonical_path(built().src + "/app");
  ASSERT_TRUE(canonical_app);
  struct Case {
    const char* name;
    std::string given;
    std::string resolved;
    std::set<std::string> passing;
  };
  const std::set<std::string> app = {"app/models.py", "Post", "url", "app/util.js", "slug", "helper"};
  // In the last case src/app/mod is kept as relative text while node paths start at the absolute
  // root, so nothing matches, though the same ending behind an absolute root does match in the
  // test above.
  const std::vector<Case> cases = {
      {"a directory keeps its trailing slash", "src/app/", *canonical_app + "/", app},
      {"a directory without a slash", "src/app", *canonical_app, app},
      {"parts resolved through ..", "src/tests/../app/", *canonical_app + "/", app},
      {"a path the file system cannot resolve stays as given", "src/app/mod", "src/app/mod", {}},
  };
  // The working directory belongs to the whole process; the destructor restores it even when an
  // ASSERT returns early from the loop.
  ScopedCwd cwd(root);
  ASSERT_TRUE(cwd.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = resolve_search_filter({.prefix = c.given});
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(f->prefix, c.resolved);
    EXPECT_EQ(passing(*f), c.passing);
  }
}

TEST_F(SearchFilterTest, ResolutionErrorsNameTheGivenTextKindFirst) {
  struct Case {
    const char* name;
    SearchFilter filter;
    const char* message;
  };
  // Letter case in a kind does not matter but spaces do, and the message quotes the text as given,
  // so ' Function' keeps its leading space. With both fields bad, the kind alone is reported.
  const Case cases[] = {
      {"an unknown kind", {.kind = "widget"}, "unknown symbol kind 'widget'"},
      {"a kind with spaces is not trimmed", {.kind = " Function"}, "unknown symbol kind ' Function'"},
      {"an unknown language", {.lang = "klingon"}, "unknown language 'klingon'"},
      {"a bad kind is reported before a bad language",
       {.kind = "widget", .lang = "klingon"},
       "unknown symbol kind 'widget'"},
      {"a bad language with a good kind", {.kind = "Method", .lang = "klingon"}, "unknown language 'klingon'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = resolve_search_filter(c.filter);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message, c.message);
  }
}

TEST_F(SearchFilterTest, NodesThatCannotBeReadFailAndThePredicateFollowsTheFilter) {
  const uint64_t beyond = searcher().graph.node_count;
  auto unset = resolve_search_filter({});
  auto functions = resolve_search_filter({.kind = "Function"});
  ASSERT_TRUE(unset && functions);
  EXPECT_FALSE(unset->is_set());
  EXPECT_TRUE(functions->is_set());
  EXPECT_FALSE(node_passes_filter(*unset, searcher(), beyond));
  EXPECT_FALSE(node_passes_filter(*functions, searcher(), beyond));

  // The predicate of an unset filter accepts an id without regard to whether its node can be read,
  // even the largest uint64_t, whereas node_passes_filter refuses the id beyond the table under
  // both filters. The predicate therefore cannot serve as a range check.
  const auto any = filter_predicate(*unset, searcher());
  EXPECT_TRUE(any(beyond));
  EXPECT_TRUE(any(~uint64_t{0}));
  const auto only_functions = filter_predicate(*functions, searcher());
  EXPECT_FALSE(only_functions(beyond));
  for (uint64_t id = 0; id < beyond; ++id) {
    EXPECT_TRUE(any(id)) << id;
    EXPECT_EQ(only_functions(id), node_passes_filter(*functions, searcher(), id)) << id;
  }
}

}  // namespace
}  // namespace tembic
