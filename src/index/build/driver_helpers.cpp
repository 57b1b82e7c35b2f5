/*
 * Computes the stream's memory budget, feeds the pack writer's channel and gathers names and paths
 * into sets. The budget calculation takes its inputs as arguments; a separate function reads the
 * environment and processor count for it.
 */
#include "index/build/driver_helpers.h"

#include <algorithm>

#include "base/env.h"
#include "base/safe_fs.h"
#include "ingest/pipeline/stream_settings.h"

namespace tembic {

namespace {

constexpr uint64_t kMiB = 1048576;

}  // namespace

uint64_t stream_budget_for(std::optional<std::string_view> setting, uint64_t processors) {
  if (setting)
    if (auto mb = parse_u64_decimal(*setting); mb && *mb != 0) return *mb > UINT64_MAX / kMiB ? UINT64_MAX : *mb * kMiB;
  if (processors == 0) return 64 * kMiB;
  // Saturates before multiplying, so a huge count cannot wrap to a small budget. Then 2 processors
  // give 48 MiB, raised to 64; 4 give 96; 40 give 960, cut to 768.
  const uint64_t per = processors > UINT64_MAX / (24 * kMiB) ? UINT64_MAX : processors * 24 * kMiB;
  return std::clamp<uint64_t>(per, 64 * kMiB, 768 * kMiB);
}

uint64_t stream_budget_bytes() {
  const std::optional<std::string> setting = env_text("TEMBIC_STREAM_BUDGET_MB");
  // The view borrows from the local string, which must outlive the call.
  return stream_budget_for(setting ? std::optional<std::string_view>(*setting) : std::nullopt, processor_count());
}

Status<> PackSink::operator()(std::string path, std::vector<uint8_t> product) const {
  if (tx_->send(PackMessage{std::move(path), std::move(product), false}) != SendStatus::Ok)
    return fail_msg("pack sink closed");
  return Unit{};
}

Status<> expect_pack_writer_joined(Status<> joined) {
  if (joined) return Unit{};
  const std::string& why = joined.error().message;
  // Searching backwards from position 0 tests the prefix alone, so a message that already has it
  // is not prefixed twice.
  if (why.rfind("pack writer panicked", 0) == 0) return joined;
  return fail_msg("pack writer panicked: " + why);
}

std::set<std::string> dir_file_names(const std::string& dir) {
  std::set<std::string> out;
  if (auto names = list_dir(dir))
    for (std::string& n : *names) out.insert(std::move(n));
  return out;
}

std::unordered_set<std::string_view> collect_path_set(const std::vector<std::string>* first,
                                                      std::span<const CochangePair> pairs,
                                                      const std::vector<std::string>* second) {
  std::unordered_set<std::string_view> out;
  // An upper bound, as repeated paths collapse in the set.
  out.reserve((first ? first->size() : 0) + 2 * pairs.size() + (second ? second->size() : 0));
  if (first)
    for (const std::string& p : *first) out.insert(p);
  // By reference, because the stored views must point into the caller's pairs, not a loop copy.
  for (const CochangePair& p : pairs) {
    out.insert(p.path_a);
    out.insert(p.path_b);
  }
  if (second)
    for (const std::string& p : *second) out.insert(p);
  return out;
}

}  // namespace tembic
