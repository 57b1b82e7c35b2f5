#include "ingest/pipeline/stream_settings.h"

#include <algorithm>
#include <thread>

#include "base/env.h"

namespace tembic {

uint64_t processor_count() {
  unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

uint64_t stream_worker_count() {
  uint64_t cpus = processor_count();
  uint64_t n = env_u64_or_default("TEMBIC_INDEX_THREADS", cpus);
  return std::min(n, 4 * cpus);
}

uint64_t stream_shard_cap() { return std::max<uint64_t>(env_u64_or_default("TEMBIC_SHARD_CAP", 64), 16); }

ShardLayout shard_layout(uint64_t items, uint64_t workers, uint64_t shard_cap) {
  workers = std::max<uint64_t>(workers, 1);
  shard_cap = std::max<uint64_t>(shard_cap, 16);
  ShardLayout l;
  l.items = items;
  uint64_t per = 2 * workers;
  l.width = std::clamp<uint64_t>(items / per + (items % per != 0), 16, shard_cap);
  l.serial = items <= l.width;
  if (l.serial) return l;
  l.shards = items / l.width + (items % l.width != 0);
  l.committers = std::min(std::max<uint64_t>(workers / 2, 1), l.shards);
  return l;
}

}  // namespace tembic
