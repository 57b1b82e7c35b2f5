// A touched file extracted once per build: what the memo serves and what it
// leaves to a fresh extraction.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "builtin_test_rules.h"
#include "fs_fixture.h"
#include "ingest/pipeline/extract_file.h"
#include "ingest/pipeline/touched_extract.h"
#include "ingest/products/product_writer.h"

namespace tembic {
namespace {

const std::string kFirst = "def first():\n    return 1\n";
const std::string kSecond = "def other():\n    return 2\n";  // the same length

// The encoded record of `text` at `path` with the entry's size and time.
std::vector<uint8_t> record_of(const std::string& path, const std::string& text, const ManifestEntry& e) {
  std::optional<FileProduct> p = extract_file(builtin_test_rules(), path, text);
  EXPECT_TRUE(p);
  if (!p) return {};
  p->file_size = e.size;
  p->modified_ns = e.mtime;
  std::vector<uint8_t> out;
  EXPECT_TRUE(encode_product(*p, out));
  return out;
}

// The file is first extracted as kFirst and kept, then rewritten as kSecond:
// a lookup for the very entry gets the kept product without reading the
// file; another size or time, or no memo, reads and extracts the file again.
TEST(TouchedExtract, TheMemoServesOnlyTheEntryItKept) {
  TempTree tree;
  tree.write("m.py", kFirst);
  const std::string path = tree / "m.py";
  const ManifestEntry kept{path, kFirst.size(), 1'000};
  struct Case {
    const char* name;
    ManifestEntry lookup;
    bool with_memo;
    const std::string* text;  // what the result was extracted from
  } cases[] = {
      {"the kept entry", kept, true, &kFirst},
      {"another time", {path, kFirst.size(), 2'000}, true, &kSecond},
      {"another size", {path, kFirst.size() + 1, 1'000}, true, &kSecond},
      {"no memo", kept, false, &kSecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TouchedProducts memo;
    tree.write("m.py", kFirst);
    auto first = extract_touched_file(kept, builtin_test_rules(), UINT64_MAX, &memo);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->encoded, record_of(path, kFirst, kept));
    EXPECT_EQ(first->product.file_size, kFirst.size());
    EXPECT_EQ(first->product.modified_ns, 1'000);

    tree.write("m.py", kSecond);
    auto again = extract_touched_file(c.lookup, builtin_test_rules(), UINT64_MAX, c.with_memo ? &memo : nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->encoded, record_of(path, *c.text, c.lookup));
    EXPECT_EQ(again->product.modified_ns, c.lookup.mtime);
  }
}

// The size limit holds even for a kept product, and a file that cannot be
// read or extracted leaves nothing in the memo.
TEST(TouchedExtract, RefusalsKeepNothingAndTheLimitHoldsForKeptFiles) {
  TempTree tree;
  tree.write("m.py", kFirst);
  tree.write("bad.py", "x = '\xff'\n");
  const ManifestEntry good{tree / "m.py", kFirst.size(), 5};
  TouchedProducts memo;
  ASSERT_TRUE(extract_touched_file(good, builtin_test_rules(), UINT64_MAX, &memo));
  EXPECT_FALSE(extract_touched_file(good, builtin_test_rules(), kFirst.size() - 1, &memo));
  EXPECT_TRUE(extract_touched_file(good, builtin_test_rules(), kFirst.size(), &memo));

  for (const ManifestEntry& e : {ManifestEntry{tree / "bad.py", 9, 5}, ManifestEntry{tree / "gone.py", 3, 5}}) {
    SCOPED_TRACE(e.path);
    EXPECT_FALSE(extract_touched_file(e, builtin_test_rules(), UINT64_MAX, &memo));
    EXPECT_FALSE(memo.find(e));
  }
}

// Files extracted ahead on the pool are served later as if each had been
// asked for alone; what cannot be read, extracted or is over the limit is
// left out.
TEST(TouchedExtract, PrefetchedFilesAreServedLater) {
  TempTree tree;
  std::vector<ManifestEntry> entries;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "f" + std::to_string(i) + ".py";
    tree.write(name, kFirst);
    entries.push_back({tree / name, kFirst.size(), 7});
  }
  tree.write("big.py", kFirst + kFirst);
  entries.push_back({tree / "big.py", 2 * kFirst.size(), 7});
  tree.write("bad.py", "x = '\xff'\n");
  entries.push_back({tree / "bad.py", 9, 7});
  entries.push_back({tree / "gone.py", 3, 7});
  std::vector<const ManifestEntry*> asked;
  for (const ManifestEntry& e : entries) asked.push_back(&e);

  TouchedProducts memo;
  prefetch_touched_files(asked, builtin_test_rules(), kFirst.size(), memo);
  for (int i = 0; i < 12; ++i) tree.write("f" + std::to_string(i) + ".py", kSecond);
  for (const ManifestEntry& e : entries) {
    SCOPED_TRACE(e.path);
    const bool kept = e.size == kFirst.size();
    ASSERT_EQ(memo.find(e).has_value(), kept);
    if (!kept) continue;
    auto served = extract_touched_file(e, builtin_test_rules(), kFirst.size(), &memo);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->encoded, record_of(e.path, kFirst, e));
  }
}

}  // namespace
}  // namespace tembic
