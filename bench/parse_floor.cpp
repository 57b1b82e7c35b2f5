// The parse floor of a full build: the files a build of the tree lists,
// read and parsed by the same grammars on all cores, nothing else (no
// outline or reference walk, no products, no save).
//
//   build/bench/parse_floor <tree>
//
// Prints one line of `key=value` pairs: the files parsed and their bytes,
// the seconds of the scan, and the wall and CPU seconds of reading and
// parsing them (the floor), with the process's peak RSS. The scan uses the
// rule set a build without options compiles, so the list is the build's.
#include <sys/resource.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "base/mapped_file.h"
#include "base/utf8.h"
#include "core/parse.h"
#include "core/parser_allocator.h"
#include "ingest/pipeline/manifest_scan.h"
#include "outline/compile_rules.h"

namespace tembic {
namespace {

double cpu_seconds() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double peak_rss_mib() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

int run(const std::string& tree) {
  auto rules = compile_rules({}, {}, std::nullopt);
  if (!rules) {
    std::fprintf(stderr, "parse_floor: %s\n", rules.error().c_str());
    return 1;
  }
  const CompiledRules& r = *rules;
  RuleSetHasLanguage has = [&r](QzLang lang) {
    return r.outline_rules->extractor_for_language(lang) != nullptr || r.ref_specs.count(lang) != 0;
  };
  const auto scan_start = std::chrono::steady_clock::now();
  auto manifest = scan_manifest_parallel(tree, has);
  if (!manifest) {
    std::fprintf(stderr, "parse_floor: %s\n", manifest.error().message.c_str());
    return 1;
  }
  const double scan_s = seconds_since(scan_start);
  const auto& entries = manifest->entries;

  std::atomic<uint64_t> parsed{0}, bytes{0};
  const double cpu_before = cpu_seconds();
  const auto parse_start = std::chrono::steady_clock::now();
  tbb::parallel_for(size_t{0}, entries.size(), [&](size_t i) {
    const ManifestEntry& e = entries[i];
    auto lang = lang_of_path(e.path);
    if (!lang) return;
    auto text = read_file_no_follow(e.path, UINT32_MAX);
    // The build gives no product for text that is not UTF-8, and parses none.
    if (!text || !is_valid_utf8(*text)) return;
    if (parse_source(*text, *lang).ok()) {
      parsed.fetch_add(1, std::memory_order_relaxed);
      bytes.fetch_add(text->size(), std::memory_order_relaxed);
    }
  });
  const double parse_wall = seconds_since(parse_start);
  const double parse_cpu = cpu_seconds() - cpu_before;
  std::printf(
      "listed=%zu parsed=%llu bytes=%llu scan_s=%.3f parse_wall_s=%.3f parse_cpu_s=%.3f peak_rss_mib=%.1f "
      "thread_caching=%d\n",
      entries.size(), static_cast<unsigned long long>(parsed.load()), static_cast<unsigned long long>(bytes.load()),
      scan_s, parse_wall, parse_cpu, peak_rss_mib(), parser_allocator_is_thread_caching() ? 1 : 0);
  return 0;
}

}  // namespace
}  // namespace tembic

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: parse_floor <tree>\n");
    return 2;
  }
  return tembic::run(argv[1]);
}
