/*
 * Runs the buckets of a save in parallel, decides which slab files are carried from a prior
 * generation, and maps saved slabs for reading. save_bucketed_family drives the save side: the
 * prior table of contents is read first, carry_slab is tried inside each for_each_bucket step, and
 * stale names are swept last. On the read side, open_family_slabs holds each file to its parsed
 * table entry and gives none on a mismatch.
 */
#include "kg/bucketed_family.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/mapped_file.h"
#include "base/parallel.h"

namespace tembic {

const GenerationFamily& store_family(std::string_view name) { return *find_generation_family(name); }

size_t slab_files_per_bucket(const GenerationFamily& family) { return family.second_suffix.empty() ? 1 : 2; }

Status<> for_each_bucket(uint32_t bucket_count, const StopRequest* stop, const std::function<Status<>(uint32_t)>& step) {
  std::mutex lock;
  std::optional<Error> first;
  std::atomic<bool> ended{false};
  par::parallel_for(uint32_t{0}, bucket_count, [&](uint32_t b) {
    // A relaxed read is enough: a stale false only lets another bucket start, and the error to
    // return is settled under the lock.
    if (ended.load(std::memory_order_relaxed)) return;
    Status<> r = stop_raised(stop) ? Status<>(fail_msg(kInterruptedText)) : step(b);
    if (r) return;
    std::lock_guard<std::mutex> g(lock);
    // The first failure to take the lock wins, which need not be that of the lowest bucket.
    if (!first) first = std::move(r).error();
    ended = true;
  });
  if (first) return fail(std::move(*first));
  return Unit{};
}

std::optional<std::vector<uint8_t>> read_family_toc(const std::string& gen_dir, const FamilyToc& toc) {
  auto bytes = read_file_no_follow(path_join(path_join(gen_dir, std::string(toc.family.name)), "toc.bin"), toc.max_bytes);
  if (!bytes) return std::nullopt;
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

namespace bucketed_family_detail {

bool carry_slab(const std::string& from, const std::string& to, bool record_unchanged, SlabFile file) {
  if (!record_unchanged || !file_has_digest(from, file.length, file.digest)) return false;
  // When both paths name one file it stays as it is; the removal below would delete the very bytes
  // being carried.
  if (same_file_path(from, to)) return true;
  (void)remove_file_no_follow(to);
  // link does not replace an existing name, hence the removal before it. If it fails, as it does
  // across file systems, the caller writes the file instead.
  return ::link(from.c_str(), to.c_str()) == 0;
}

void sweep_stale_slabs(const std::string& dir, const GenerationFamily& family, uint32_t bucket_count) {
  auto names = list_dir(dir);
  if (!names) return;
  for (const std::string& n : *names)
    if (is_stale_slab_entry(n, family, bucket_count)) (void)remove_file_no_follow(path_join(dir, n));
}

}  // namespace bucketed_family_detail

std::optional<std::vector<SlabTocEntry>> parse_slab_toc(std::span<const uint8_t> bytes, uint32_t magic,
                                                        uint32_t version) {
  return read_toc_records<SlabTocRecord>(bytes, magic, version);
}

std::optional<std::vector<SlabTocEntry>> read_slab_toc(const std::string& path, uint32_t magic, uint32_t version) {
  auto m = MappedFile::open(path);
  if (!m) return std::nullopt;
  return parse_slab_toc(m->bytes(), magic, version);
}

std::optional<std::vector<std::optional<OpenedSlab>>> open_family_slabs(const std::string& gen_dir,
                                                                        const GenerationFamily& family,
                                                                        std::span<const SlabTocEntry> entries,
                                                                        uint32_t slab_magic, uint32_t slab_version,
                                                                        uint64_t header_size, uint64_t row_size) {
  const std::string dir = path_join(gen_dir, std::string(family.name));
  std::vector<std::optional<OpenedSlab>> out;
  out.reserve(entries.size());
  for (uint32_t b = 0; b < entries.size(); ++b) {
    const SlabTocEntry& e = entries[b];
    auto m = MappedFile::open(path_join(dir, slab_name(b, family.suffix)));
    if (!m || m->size() != e.length) return std::nullopt;
    // A bucket without rows still needs a file of the recorded length, but its header is not read.
    // The empty slot keeps the list indexed by bucket.
    if (e.rows == 0) {
      out.emplace_back();
      continue;
    }
    // Overflow in the size gives none. With a 20-byte header and 8-byte rows, 3 rows need exactly
    // 44 bytes.
    auto body = checked_mul(e.rows, row_size);
    auto want = body ? checked_add(header_size, *body) : std::nullopt;
    auto bytes = m->bytes();
    auto magic = read_le_at<uint32_t>(bytes, 0), version = read_le_at<uint32_t>(bytes, 4),
         index = read_le_at<uint32_t>(bytes, 8);
    auto rows = read_le_at<uint64_t>(bytes, 12);
    if (!magic || !version || !index || !rows || *magic != slab_magic || *version != slab_version || *index != b ||
        *rows != e.rows || !want || bytes.size() != *want)
      return std::nullopt;
    out.push_back(OpenedSlab{SharedBytes::mapped(std::move(*m)), e.rows});
  }
  return out;
}

void remove_bucketed_family(const std::string& gen_dir, const GenerationFamily& family) {
  const std::string dir = path_join(gen_dir, std::string(family.name));
  if (entry_type(dir) != EntryType::Directory) return;
  // A bucket count of 0 makes every slab name of the family stale. rmdir then succeeds only if
  // nothing else is left in the folder.
  if (auto names = list_dir(dir))
    for (const std::string& n : *names)
      if (n == "toc.bin" || is_stale_slab_entry(n, family, 0)) (void)remove_file_no_follow(path_join(dir, n));
  ::rmdir(dir.c_str());
}

}  // namespace tembic
