// The outline of this repository's own C++ sources with the built-in rules is
// the same across runs and across thread counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "outline/golden_support.h"
#include "test_paths.h"

namespace tembic::testing {
namespace {

// Walks the repository's src tree for C++ files, outlines each one with the built-in rules and
// compares the rendered results between runs. own_sources supplies one sorted path list,
// outline_all fills one result slot per path at a given concurrency, and render_full flattens the
// items into text so that a plain vector comparison covers names, positions and flags. The first
// single-threaded result is the reference for the later runs.
std::vector<std::string> own_sources() {
  namespace fs = std::filesystem;
  const fs::path src = fs::path(test_paths::kDataDir) / ".." / ".." / ".." / "src";
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (entry.is_regular_file() && (ext == ".cpp" || ext == ".h")) files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Everything an item carries, members included.
std::string render_full(const std::vector<OutlineItem>& items) {
  std::string out;
  auto entry = [&](const OutlineEntry& e) {
    out += e.name + "|" + e.signature + "|" + std::string(e.kind) + "|" + std::to_string(e.start_byte) + "-" +
           std::to_string(e.end_byte) + "|" + std::to_string(e.start_row) + ":" + std::to_string(e.start_column) +
           "-" + std::to_string(e.end_row) + ":" + std::to_string(e.end_column) + "|" +
           std::to_string(static_cast<int>(e.symbol_type));
  };
  for (const OutlineItem& item : items) {
    entry(item.entry);
    out += item.is_import ? " import" : "";
    out += item.is_exported ? " exported\n" : "\n";
    for (const OutlineMember& m : item.members) {
      out += "  ";
      entry(m.entry);
      out += m.is_public ? " public\n" : "\n";
    }
  }
  return out;
}

std::vector<std::string> outline_all(const std::vector<std::string>& files, int threads) {
  std::vector<std::string> out(files.size());
  // The arena caps the concurrency of the parallel_for executed inside it, so a value of 1 gives
  // the serial reference.
  tbb::task_arena arena(threads);
  arena.execute([&] {
    tbb::parallel_for(size_t{0}, files.size(), [&](size_t i) {
      const std::string source = read_file(files[i]);
      // Each index writes only its own pre-sized element, so the tasks need no lock and the result
      // order follows files, not scheduling.
      out[i] = render_full(builtin_outline(SupportLang::Cpp, source, false));
    });
  });
  return out;
}

TEST(OutlineDeterminism, OwnSourcesAcrossRunsAndThreadCounts) {
  const std::vector<std::string> files = own_sources();
  ASSERT_GT(files.size(), 50u);
  const std::vector<std::string> serial = outline_all(files, 1);
  size_t items = 0;
  // render_full ends each item and member with a newline, so this count shows that the compared
  // texts are not all empty, which would make the equality checks below pass trivially.
  for (const std::string& s : serial) items += static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
  EXPECT_GT(items, files.size()) << "the sources should yield items";
  EXPECT_EQ(outline_all(files, 1), serial) << "second serial run";
  EXPECT_EQ(outline_all(files, 4), serial) << "four threads";
  EXPECT_EQ(outline_all(files, 8), serial) << "eight threads";
}

}  // namespace
}  // namespace tembic::testing
