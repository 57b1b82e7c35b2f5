/*
 * Bounds the environment's settings by the machine's processor count, and derives from the worker
 * count and shard cap how a list of items is split.
 */
#include "ingest/pipeline/stream_settings.h"

#include <algorithm>
#include <string>
#include <thread>

#include "base/decimal.h"
#include "base/env.h"

namespace tembic {

namespace {

constexpr uint64_t kMiB = 1048576;

}  // namespace

uint64_t processor_count() {
  unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

StreamConfig read_stream_config() {
  const uint64_t cpus = processor_count();
  StreamConfig config;
  config.workers = std::min(env_u64_or_default("TEMBIC_INDEX_THREADS", cpus), 4 * cpus);
  config.shard_cap = std::max<uint64_t>(env_u64_or_default("TEMBIC_SHARD_CAP", 64), 16);
  const std::optional<std::string> budget = env_text("TEMBIC_STREAM_BUDGET_MB");
  // The named string must outlive this call, since only a view of it is passed.
  config.budget_bytes = stream_budget_for(budget ? std::optional<std::string_view>(*budget) : std::nullopt, cpus);
  return config;
}

uint64_t stream_budget_for(std::optional<std::string_view> setting, uint64_t processors) {
  if (setting)
    if (auto mb = parse_u64_decimal(*setting); mb && *mb != 0) return *mb > UINT64_MAX / kMiB ? UINT64_MAX : *mb * kMiB;
  if (processors == 0) return 64 * kMiB;
  // 8 processors give 192 MiB, while 2 give 48, raised to 64, and 40 give 960, lowered to 768.
  const uint64_t per = processors > UINT64_MAX / (24 * kMiB) ? UINT64_MAX : processors * 24 * kMiB;
  return std::clamp<uint64_t>(per, 64 * kMiB, 768 * kMiB);
}

ShardLayout shard_layout(uint64_t items, uint64_t workers, uint64_t shard_cap) {
  workers = std::max<uint64_t>(workers, 1);
  // The floor of 16 keeps the bounds of the clamp below in order.
  shard_cap = std::max<uint64_t>(shard_cap, 16);
  ShardLayout l;
  l.items = items;
  uint64_t per = 2 * workers;
  // For 1000 items, 8 workers and a cap of 64, the width is 63, which gives 16 shards and 4
  // committers.
  l.width = std::clamp<uint64_t>(items / per + (items % per != 0), 16, shard_cap);
  l.serial = items <= l.width;
  // committers stays 0 here and committer_of divides by it, so callers must check serial first.
  if (l.serial) return l;
  l.shards = items / l.width + (items % l.width != 0);
  l.committers = std::min(std::max<uint64_t>(workers / 2, 1), l.shards);
  return l;
}

}  // namespace tembic
