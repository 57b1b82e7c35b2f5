/*
 * Builds a manifest from a parallel directory walk. Each visitor filters files by language and
 * collects entries in its own list without locking, then merges that list into the shared one when
 * it is destroyed. Errors go to a separate shared slot where the first one stays, and the scan
 * looks at the stop request and that slot before it sorts and returns the entries.
 */
#include "ingest/pipeline/manifest_scan.h"

#include <mutex>
#include <optional>

#include "base/parallel.h"
#include "base/utf8.h"
#include "walk/parallel_walk.h"

namespace tembic {
namespace {

// The built-in languages always extracted, as a bit set over SupportLang indices.
constexpr uint64_t kAlwaysExtracted = 0x5BBFBC6736BBull;

// State shared by the visitors of one scan; each mutex guards the field after it. The predicate is
// borrowed and must outlive the walk.
struct ScanShared {
  std::mutex entries_mu;
  std::vector<ManifestEntry> entries;
  std::mutex error_mu;
  std::optional<Error> first_error;
  const RuleSetHasLanguage* rule_set_has = nullptr;
};

class ManifestVisitor final : public WalkVisitor {
 public:
  explicit ManifestVisitor(ScanShared& shared) : shared_(shared) {}
  // Merging here takes the lock once per visitor instead of once per file, so visitors must be
  // gone before the shared entries are read.
  ~ManifestVisitor() override { flush_manifest_visitor(); }

  WalkStep visit(const WalkEntry& entry) override {
    if (entry.kind() != WalkKind::File) return WalkStep::Continue;
    std::string path = decode_utf8_lossy(entry.path());
    auto lang = lang_of_path(path);
    if (!lang || lang->is_none()) return WalkStep::Continue;
    // The language checks need only the path, so metadata is fetched just for files that will be
    // listed.
    if (!manifest_accepts_language(*lang, *shared_.rule_set_has)) return WalkStep::Continue;
    auto meta = entry.metadata();
    if (!meta) return error(meta.error());
    local_.push_back({std::move(path), meta->size, meta->mtime_ns < 0 ? 0 : meta->mtime_ns});
    return WalkStep::Continue;
  }

  WalkStep error(const Error& e) override {
    std::lock_guard lock(shared_.error_mu);
    if (!shared_.first_error) shared_.first_error = e;
    return WalkStep::Quit;
  }

 private:
  void flush_manifest_visitor() {
    if (local_.empty()) return;
    std::lock_guard lock(shared_.entries_mu);
    if (shared_.entries.empty()) {
      shared_.entries = std::move(local_);
    } else {
      shared_.entries.insert(shared_.entries.end(), std::make_move_iterator(local_.begin()),
                             std::make_move_iterator(local_.end()));
    }
    local_.clear();
  }

  ScanShared& shared_;
  std::vector<ManifestEntry> local_;
};

}  // namespace

bool manifest_accepts_language(QzLang lang, const RuleSetHasLanguage& rule_set_has) {
  if (lang.is_none()) return false;
  uint32_t index = lang.second & 0xFF;
  if (lang.is_builtin() && index == kNoSupportLang) return false;
  if (rule_set_has && rule_set_has(lang)) return true;
  if (!lang.is_builtin()) return false;
  // The bound comes first because index can reach 255, and shifting a 64-bit value by 64 or more
  // is undefined. Index 2 finds its bit clear (the lowest hex digit, B, is 1011), so that language
  // needs the rule set.
  return index < 47 && ((kAlwaysExtracted >> index) & 1) != 0;
}

Result<Manifest> scan_manifest_parallel(const std::string& root, const RuleSetHasLanguage& rule_set_has,
                                        const StopRequest* stop) {
  ScanShared shared;
  shared.rule_set_has = &rule_set_has;
  WalkOptions options;  // hidden skipped, every ignore file, git's only in a repository, parents
  options.stop = stop;
  walk_parallel(root, options, [&] { return std::make_unique<ManifestVisitor>(shared); });
  // A stopped walk has seen only part of the tree, so its entries are discarded, and the
  // interruption is reported ahead of a walk error.
  if (stop_raised(stop)) return fail_msg(kInterruptedText);
  if (shared.first_error) return fail(std::move(*shared.first_error));
  Manifest m;
  m.entries = std::move(shared.entries);
  // Visitors merge in no fixed order; sorting makes the result repeatable and gives the order that
  // IndexedTree::open's binary search and moved_entries' pairing depend on.
  par::parallel_sort(m.entries.begin(), m.entries.end(),
                     [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; });
  return m;
}

}  // namespace tembic
