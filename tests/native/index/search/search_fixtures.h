// Real built generations for the search tests, and cheap copies of them: a
// copy hard-links every file of a built index into a new directory, so each
// copy is a distinct generation directory with the bytes of a real build.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "ann/ann_fixtures.h"
#include "ann/ann_files_writer.h"
#include "ann/ann_index_writer.h"
#include "ann/embed.h"
#include "base/atomic_file.h"
#include "base/safe_fs.h"
#include "index/generation/generation.h"
#include "index/search/searcher.h"
#include "index/search/vector_channel.h"
#include "kg/directory_prefix.h"

namespace tembic {

inline const SourceFiles& small_tree() {
  static const SourceFiles files = {
      {"app/models.py", "class Post:\n    def url(self):\n        return slug(self.title)\n"},
      {"app/util.py", "def slug(text):\n    return text.lower()\n"},
      {"tests/test_util.py", "def test_slug():\n    assert slug('A') == 'a'\n"},
  };
  return files;
}

// What the functions of word_tree do: pass, or return a call of a word of
// the vocabulary.
enum class WordTreeBody { Pass, CallsAWord };

// Files src/mod<f>.py of `defs` functions each, named from a small vocabulary
// so that many surfaces share tokens and some are equal; every third file
// imports os. The same seed gives the same tree.
inline SourceFiles word_tree(int files, int defs, uint32_t seed, WordTreeBody body = WordTreeBody::Pass) {
  const std::vector<std::string> words = {"parse", "config", "load", "node", "tree", "read",  "write",
                                          "index", "cache",  "user", "file", "path", "token", "graph"};
  std::mt19937 rng(seed);
  SourceFiles out;
  for (int f = 0; f < files; ++f) {
    std::string text = f % 3 == 0 ? "import os\n\n" : "";
    for (int d = 0; d < defs; ++d) {
      std::string name = words[rng() % words.size()];
      for (int p = static_cast<int>(rng() % 3); p > 0; --p) name += "_" + words[rng() % words.size()];
      text += "def " + name + "_" + std::to_string(d % 4);
      if (body == WordTreeBody::Pass) text += "():\n    pass\n";
      else text += "(x):\n    return " + words[rng() % words.size()] + "(x)\n";
    }
    out.push_back({"src/mod" + std::to_string(f) + ".py", text});
  }
  return out;
}

// A tree of several blocks of nodes whose names mix a small vocabulary in
// snake and camel case, with repeats, so terms share documents unevenly.
inline SourceFiles vocabulary_tree() {
  const std::vector<std::string> words = {"parse", "config", "load", "node", "tree", "xml", "http",  "read",
                                          "write", "index", "cache", "user", "file", "path", "v2",    "token",
                                          "graph", "edge",  "query", "rank", "score", "list", "map", "set"};
  std::mt19937 rng(20240611);
  SourceFiles files;
  for (int f = 0; f < 40; ++f) {
    std::string text;
    for (int d = 0; d < 250; ++d) {
      const int parts = 1 + static_cast<int>(rng() % 4);
      std::string name;
      const bool camel = rng() % 2 == 0;
      for (int p = 0; p < parts; ++p) {
        std::string w = words[rng() % words.size()];
        if (camel && p > 0) {
          w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
        } else if (p > 0) {
          w = "_" + w;
        }
        name += w;
      }
      text += "def " + name + "_" + std::to_string(f) + "_" + std::to_string(d) + "():\n    pass\n";
    }
    files.push_back({"pkg/m" + std::to_string(f) + (f % 5 == 0 ? "_test.py" : ".py"), text});
  }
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

// A copy of a built index whose generation holds `postings` (none: no file)
// and, with `bm25_on`, a tier record that switches the BM25 channel on,
// opened for search.
inline std::shared_ptr<const Searcher> open_copy(const BuiltGeneration& built, const TempTree& root,
                                                 const std::optional<PostingsImage>& postings, bool bm25_on = false) {
  const std::string index = root / "index";
  copy_tree(built.index_dir, index);
  const std::string gen = current_generation_dir(index);
  if (postings) write_postings_fixture(gen, *postings);
  if (bm25_on) write_tier_record_fixture(gen, lexical_tier_record(), Bm25Verdict{true, ""});
  auto s = load_search_index(gen, index);
  if (!s) return nullptr;
  return std::move(*s);
}

// A copy opened without postings, then given the postings `img` describes
// as if its reader had taken them unchecked (unchecked_postings).
inline std::shared_ptr<const Searcher> open_copy_unchecked(const BuiltGeneration& built, const TempTree& root,
                                                           const PostingsImage& img, bool bm25_on = false) {
  std::shared_ptr<const Searcher> s = open_copy(built, root, std::nullopt, bm25_on);
  // load_search_index made the Searcher itself, not const.
  if (s) const_cast<Searcher&>(*s).postings = unchecked_postings(img);
  return s;
}

// The warm-up files of a vector index in `gen`: "ann.bin" as `ann`, the
// tier record, and "ann.stamp" of `stamp` when given.
inline void write_vector_index_files(const std::string& gen, const std::vector<uint8_t>& ann,
                                     std::optional<uint64_t> stamp,
                                     const ModelTierRecord& record = lexical_tier_record()) {
  ASSERT_TRUE(write_file_atomic(path_join(gen, "ann.bin"), ann));
  ASSERT_NO_FATAL_FAILURE(write_tier_record_fixture(gen, record));
  if (stamp) {
    ASSERT_TRUE(write_file_atomic(path_join(gen, "ann.stamp"), ann_stamp_bytes(*stamp)));
  }
}

// The surface vector of every node of `g` but Import nodes, as the warm-up
// step writes them into a vector index, with their node ids.
struct SurfaceRows {
  AnnVectors vectors{kLexicalHashingWidth, {}};
  std::vector<uint64_t> ids;
};

inline SurfaceRows surface_rows(const KnowledgeGraph& g) {
  SurfaceRows out;
  const std::string prefix = common_directory_prefix(g);
  std::vector<float> row(kLexicalHashingWidth);
  for (uint64_t id = 0; id < g.node_count; ++id) {
    const std::optional<NodeRecord> node = node_row(g, id);
    if (!node || node->kind == NodeKind::Import) continue;
    embed_node_surface(g, LexicalHashing{}, id, row, prefix);
    out.vectors.values.insert(out.vectors.values.end(), row.begin(), row.end());
    out.ids.push_back(id);
  }
  return out;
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
