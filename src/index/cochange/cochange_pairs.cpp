// Counting co-changed pairs in a history text, and selecting the pairs of
// manifest files among them.
#include <algorithm>
#include <unordered_set>

#include "base/unicode_text.h"
#include "index/cochange/cochange.h"

namespace tembic {

namespace {

// The first position fills the upper 32 bits: (2, 5) becomes 0x0000000200000005. Callers pass the
// smaller one first, so that a pair has one key whichever way round it was met.
uint64_t pair_key(uint32_t lo, uint32_t hi) { return (static_cast<uint64_t>(lo) << 32) | hi; }

// The non-empty trimmed lines of one commit's chunk.
void chunk_file_lines(std::string_view chunk, std::vector<std::string_view>& lines) {
  // The lines are views into the chunk, so the log text must outlive them. Clearing lets the
  // caller reuse one vector for all commits.
  lines.clear();
  while (!chunk.empty()) {
    size_t lf = chunk.find('\n');
    std::string_view line = chunk.substr(0, lf);
    chunk = lf == std::string_view::npos ? std::string_view{} : chunk.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    if (!line.empty()) lines.push_back(line);
  }
}

}  // namespace

// Paths are numbered in order of first appearance, and pairs of numbers are counted per commit.
// For commits {a, b}, {b, a} and {a, c} the numbers are a=0, b=1, c=2; the pair (0, 1) reaches 2
// and is kept, while (0, 2) stays at 1 and is dropped. Hence path_a is the path seen first, not
// the alphabetically smaller one.
Result<std::vector<CochangeCount>, std::string> count_log_pairs(std::string_view log, uint64_t commit_budget) {
  std::unordered_map<std::string_view, uint32_t> ids;
  std::vector<std::string_view> paths;
  std::unordered_map<uint64_t, uint32_t> table;
  uint64_t commits = 0;
  std::vector<std::string_view> lines;
  std::vector<uint32_t> commit_ids;

  size_t start = 0;
  while (true) {
    size_t sep = log.find('\x01', start);
    std::string_view chunk = log.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    chunk_file_lines(chunk, lines);
    if (!lines.empty()) {
      // Counted before the size test, so a history made up only of oversized commits gives an
      // empty list and not the "no git history" note.
      ++commits;
      // Pairs grow with the square of the files: 50 files already make 50 x 49 / 2 = 1225 pairs.
      if (lines.size() <= kCochangeMaxFilesPerCommit) {
        commit_ids.clear();
        for (std::string_view line : lines) {
          auto [it, inserted] = ids.try_emplace(line, static_cast<uint32_t>(paths.size()));
          if (inserted) paths.push_back(line);
          commit_ids.push_back(it->second);
        }
        // Sorting puts the smaller number first, as pair_key needs, and removing duplicates keeps
        // a path listed twice from pairing with itself.
        std::sort(commit_ids.begin(), commit_ids.end());
        commit_ids.erase(std::unique(commit_ids.begin(), commit_ids.end()), commit_ids.end());
        for (size_t i = 0; i < commit_ids.size(); ++i) {
          for (size_t j = i + 1; j < commit_ids.size(); ++j) {
            uint64_t key = pair_key(commit_ids[i], commit_ids[j]);
            auto found = table.find(key);
            if (found != table.end()) {
              ++found->second;
              continue;
            }
            // Only a new pair can hit the limit; pairs already in the table go on counting when it
            // is full.
            if (table.size() >= kCochangeMaxPairKeys)
              return fail("co-change skipped: more than " + std::to_string(kCochangeMaxPairKeys) +
                          " distinct file pairs in the last " + std::to_string(commit_budget) +
                          " commits (lower TEMBIC_COCHANGE_COMMITS)");
            table.emplace(key, 1);
          }
        }
      }
    }
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  if (commits == 0) return fail(std::string("co-change skipped: no git history"));

  std::vector<CochangeCount> out;
  for (const auto& [key, count] : table) {
    if (count < 2) continue;
    out.push_back(CochangeCount{std::string(paths[key >> 32]), std::string(paths[key & 0xffffffffu]), count});
  }
  // The hash table's order is unspecified, so sorting makes the result repeatable.
  std::sort(out.begin(), out.end(), [](const CochangeCount& x, const CochangeCount& y) {
    if (x.path_a != y.path_a) return x.path_a < y.path_a;
    return x.path_b < y.path_b;
  });
  return out;
}

ManifestPathIndex index_manifest_paths(std::span<const ManifestEntry> entries) {
  ManifestPathIndex index;
  index.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) index.emplace(entries[i].path, static_cast<uint32_t>(i));
  return index;
}

std::optional<uint32_t> git_path_to_manifest_index(std::string_view prefix, std::string_view source_root,
                                                   const ManifestPathIndex& index, std::string_view repo_path) {
  std::string_view rest = repo_path;
  if (!prefix.empty()) {
    // The slash test keeps a prefix "sub" from matching "subway/a.cc". The size test must come
    // first, as it makes the index valid.
    if (repo_path.size() <= prefix.size() || !repo_path.starts_with(prefix) || repo_path[prefix.size()] != '/')
      return std::nullopt;
    rest = repo_path.substr(prefix.size() + 1);
  }
  // With prefix "sub" and source root /w/repo/sub, the path "sub/a.cc" becomes /w/repo/sub/a.cc,
  // the form looked up in the manifest.
  std::string candidate(source_root);
  if (candidate.empty() || candidate.back() != '/') candidate += '/';
  candidate += rest;
  auto found = index.find(candidate);
  if (found == index.end()) return std::nullopt;
  return found->second;
}

std::vector<CochangePair> select_cochange_pairs(const std::vector<CochangeCount>& counted, std::string_view prefix,
                                                std::string_view source_root, std::span<const ManifestEntry> entries) {
  ManifestPathIndex index = index_manifest_paths(entries);
  std::unordered_map<uint64_t, uint32_t> counts;
  std::unordered_map<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>> neighbours;
  for (const CochangeCount& c : counted) {
    auto a = git_path_to_manifest_index(prefix, source_root, index, c.path_a);
    auto b = git_path_to_manifest_index(prefix, source_root, index, c.path_b);
    // Pairs with a file outside the manifest go before ranking, so they take up none of a file's
    // neighbour places.
    if (!a || !b) continue;
    uint32_t lo = std::min(*a, *b);
    uint32_t hi = std::max(*a, *b);
    counts[pair_key(lo, hi)] = c.count;
    neighbours[lo].emplace_back(hi, c.count);
    neighbours[hi].emplace_back(lo, c.count);
  }

  std::unordered_set<uint64_t> selected;
  for (auto& [pos, list] : neighbours) {
    std::sort(list.begin(), list.end(), [&](const auto& x, const auto& y) {
      if (x.second != y.second) return x.second > y.second;
      // Breaking ties by path makes the cut after the eighth neighbour independent of hash order.
      return entries[x.first].path < entries[y.first].path;
    });
    size_t considered = std::min(list.size(), kCochangeNeighbours);
    // A file can end up in more than eight pairs, because others may rank it among their own
    // strongest. The set holds a pair chosen from both sides once.
    for (size_t i = 0; i < considered; ++i)
      selected.insert(pair_key(std::min(pos, list[i].first), std::max(pos, list[i].first)));
  }

  std::vector<CochangePair> out;
  out.reserve(selected.size());
  for (uint64_t key : selected) {
    // A count of 2 gives 40 and 4 gives 80, while 5 would give 100 and is capped at 99. The 64-bit
    // product cannot wrap before the cap, and the capped value fits in uint8_t.
    uint64_t weight = std::min<uint64_t>(20ull * counts[key], kCochangeWeightCap);
    out.push_back(CochangePair{entries[key >> 32].path, entries[key & 0xffffffffu].path, static_cast<uint8_t>(weight)});
  }
  std::sort(out.begin(), out.end(), [](const CochangePair& x, const CochangePair& y) {
    if (x.path_a != y.path_a) return x.path_a < y.path_a;
    return x.path_b < y.path_b;
  });
  return out;
}

}  // namespace tembic
