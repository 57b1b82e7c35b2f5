// Damaged "ann.bin" files of every tier: header fields set to edge values,
// graph offsets, neighbours and entry points overwritten, truncations and
// random bytes. Each file either fails with one of the reader's texts or
// opens and searches to a well-formed result; under the sanitizers and the
// views' index checks, no read leaves the file or a copied section.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ann/ann_index_writer.h"
#include "ann/index.h"
#include "ann/vamana.h"
#include "fs_fixture.h"
#include "watchdog.h"

namespace tembic {
namespace {

struct Image {
  const char* name;
  std::vector<uint8_t> bytes;
  uint64_t n;
};

std::vector<Image> images() {
  std::mt19937 rng(21);
  std::normal_distribution<float> value(0.0f, 1.0f);
  auto vectors = [&](uint64_t n, uint32_t dim) {
    AnnVectors v{dim, std::vector<float>(n * dim)};
    for (float& x : v.values) x = value(rng);
    return v;
  };
  const AnnVectors graph_rows = vectors(40, 20);
  return {
      {"exact", exact_ann_bytes(vectors(20, 9), AnnTier::Exact, 1), 20},
      {"sketch", exact_ann_bytes(vectors(20, 70), AnnTier::Sketch, 2), 20},
      {"vamana", vamana_ann_bytes(graph_rows, exact_neighbour_graph(graph_rows, 4, 12)), 40},
  };
}

class Checker {
 public:
  explicit Checker(const TempTree& tree) : path_(tree / "ann.bin") {
    std::mt19937 rng(22);
    std::normal_distribution<float> value(0.0f, 1.0f);
    for (const size_t len : {0, 3, 20, 70, 200}) {
      std::vector<float> q(len);
      for (float& x : q) x = value(rng);
      queries_.push_back(std::move(q));
    }
  }

  void check(const std::vector<uint8_t>& bytes, const std::string& what) {
    {
      std::ofstream out(path_, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    auto index = open_ann_index(path_);
    if (!index) {
      const std::string& m = index.error().message;
      EXPECT_TRUE(kTexts.count(m) || std::regex_match(m, std::regex("bad ann config tag [0-9]+"))) << what << ": " << m;
      ++refused_;
      return;
    }
    ++opened_;
    const std::set<uint64_t> ids(index->ids.span().begin(), index->ids.span().end());
    for (const auto& q : queries_)
      for (const uint64_t k : {1, 10, 1000}) {
        const std::vector<AnnHit> hits = ann_search(*index, q, k);
        ASSERT_LE(hits.size(), std::min<uint64_t>(k, index->count())) << what;
        for (size_t i = 0; i < hits.size(); ++i) {
          ASSERT_TRUE(ids.count(hits[i].id)) << what;
          if (i > 0 && !std::isnan(hits[i].distance)) {
            ASSERT_FALSE(std::isnan(hits[i - 1].distance) || hits[i].distance < hits[i - 1].distance) << what;
          }
        }
      }
  }

  uint64_t opened() const { return opened_; }
  uint64_t refused() const { return refused_; }

 private:
  inline static const std::set<std::string> kTexts = {"truncated ann index", "bad ann index magic",
                                                      "column section out of bounds",
                                                      "column section not element-sized", "column section misaligned",
                                                      kAnnEntryOutsideRows, kAnnEdgeCountDisagrees};
  std::string path_;
  std::vector<std::vector<float>> queries_;
  uint64_t opened_ = 0, refused_ = 0;
};

template <class T>
void put_at(std::vector<uint8_t>& bytes, uint64_t at, T v) {
  if (at + sizeof(T) <= bytes.size()) std::memcpy(bytes.data() + at, &v, sizeof(T));
}

TEST(AnnIndexFuzz, DamagedFilesFailWithTheirTextsOrSearchSafely) {
  Watchdog watchdog("ann index mutation fuzz", std::chrono::seconds(600));
  TempTree tree;
  Checker checker(tree);
  std::mt19937_64 rng(23);
  for (const Image& image : images()) {
    const std::vector<uint8_t>& base = image.bytes;
    const uint64_t n = image.n;
    checker.check(base, image.name);
    const uint64_t edges[] = {0,  1,  2,         n - 1,      n,          n + 1,      15,        16,
                              17, 63, 64,        0x7FFFFFFF, 0xFFFFFFFF, 1ull << 32, 1ull << 61, 1ull << 62,
                              1ull << 63, UINT64_MAX};

    // Every header field at every edge value; u32 fields take the low half.
    const std::pair<uint64_t, int> fields[] = {{ann_field::kDim, 4},        {ann_field::kCount, 8},
                                               {ann_field::kTier, 4},       {ann_field::kSketchWords, 4},
                                               {ann_field::kEntryPoint, 4}, {ann_field::kEdgeCount, 8}};
    for (const auto& [at, width] : fields)
      for (const uint64_t value : edges) {
        std::vector<uint8_t> bytes = base;
        std::memcpy(bytes.data() + at, &value, width);
        checker.check(bytes, std::string(image.name) + " field " + std::to_string(at) + " = " + std::to_string(value));
      }

    // Every length from nothing to the whole file, and bytes past its end.
    for (uint64_t len = 0; len <= base.size(); ++len)
      checker.check(std::vector<uint8_t>(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(len)),
                    std::string(image.name) + " cut to " + std::to_string(len));
    std::vector<uint8_t> longer = base;
    longer.insert(longer.end(), 1000, 0xFF);
    checker.check(longer, std::string(image.name) + " with trailing bytes");

    // Offsets, neighbours and the entry point overwritten at random with
    // edge values or any value, a few at a time; the tier changed now and
    // then so that one tier's sections are read as another's.
    const uint64_t graph_at = 48 + 8 * n, graph_end = base.size();
    for (int round = 0; round < 1500; ++round) {
      std::vector<uint8_t> bytes = base;
      const int writes = 1 + static_cast<int>(rng() % 4);
      for (int w = 0; w < writes; ++w) {
        const uint64_t value = rng() % 2 ? edges[rng() % std::size(edges)] : rng();
        switch (rng() % 4) {
          case 0: put_at<uint64_t>(bytes, graph_at + 8 * (rng() % (n + 1)), value); break;  // an offset
          case 1: put_at<uint32_t>(bytes, graph_at + 4 * (rng() % ((graph_end - graph_at) / 4)),
                                   static_cast<uint32_t>(value)); break;  // anything past the ids
          case 2: put_at<uint32_t>(bytes, ann_field::kEntryPoint, static_cast<uint32_t>(value)); break;
          default: put_at<uint8_t>(bytes, rng() % bytes.size(), static_cast<uint8_t>(value)); break;
        }
      }
      if (rng() % 8 == 0) put_at<uint32_t>(bytes, ann_field::kTier, static_cast<uint32_t>(rng() % 3));
      checker.check(bytes, std::string(image.name) + " round " + std::to_string(round));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  // Both outcomes were reached: the fuzz is not all refusals.
  EXPECT_GT(checker.opened(), 1000u);
  EXPECT_GT(checker.refused(), 100u);
}

}  // namespace
}  // namespace tembic
