// The real generation the query benchmarks search: `TEMBIC_BENCH_INDEX`
// (default /work/cache/v1-kernels/cargo-vendor-index, about 1.6M nodes),
// built from `TEMBIC_BENCH_TREE` (default /work/cache/trees/cargo-vendor)
// when it holds no generation or its generation no longer loads.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "index/driver/build_driver.h"
#include "index/generation/generation.h"
#include "index/search/searcher.h"

namespace tembic::bench {

inline std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

inline std::string bench_index_dir() {
  return env_or("TEMBIC_BENCH_INDEX", "/work/cache/v1-kernels/cargo-vendor-index");
}

inline std::string bench_tree_dir() { return env_or("TEMBIC_BENCH_TREE", "/work/cache/trees/cargo-vendor"); }

// The opened generation, or null after printing why. A generation the
// current code refuses is rebuilt in place once.
inline std::shared_ptr<const Searcher> open_bench_searcher() {
  const std::string index = bench_index_dir();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1 || current_generation_dir(index) == index) {
      std::fprintf(stderr, "building %s into %s\n", bench_tree_dir().c_str(), index.c_str());
      if (auto built = run_build(bench_tree_dir(), index); !built) {
        std::fprintf(stderr, "build failed: %s\n", built.error().message.c_str());
        return nullptr;
      }
    }
    auto opened = load_search_index(current_generation_dir(index), index);
    if (opened) return std::move(*opened);
    std::fprintf(stderr, "%s does not load: %s\n", index.c_str(), opened.error().message.c_str());
  }
  return nullptr;
}

// This process's resident set now and at its peak, in KiB (/proc/self/status).
struct RssKib {
  uint64_t now = 0;
  uint64_t peak = 0;
};

inline RssKib read_rss_kib() {
  RssKib r;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) r.now = std::strtoull(line.c_str() + 6, nullptr, 10);
    if (line.rfind("VmHWM:", 0) == 0) r.peak = std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return r;
}

// Lowers the peak resident set to the current one, so that the next
// read_rss_kib's peak belongs to what ran since. False when the kernel
// refuses.
inline bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace tembic::bench
