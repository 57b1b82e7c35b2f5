/*
 * Hashes a list of files into one 128-bit digest in two levels. First each file is cut into chunks
 * that pool tasks hash in parallel, each result going into a slot set aside for it beforehand.
 * Then the calling thread alone feeds path, size and chunk hashes of the present files into one
 * streaming state, in list order, so scheduling cannot change the digest. The tasks share one
 * error holder; once it is set the loops stop early and no digest is made.
 */
#include "index/generation/content_id.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/errno_text.h"
#include "base/generation_layout.h"
#include "base/hex_text.h"
#include "base/parallel.h"
#include "base/safe_fs.h"
#include "base/xxh3.h"
#include "index/generation/commit.h"

namespace tembic {

namespace {

// The first error of all tasks, and the flag that stops the others early.
struct FirstError {
  std::mutex mu;
  std::optional<std::string> message;
  std::atomic<bool> stop{false};
  void record(std::string m) {
    std::lock_guard<std::mutex> g(mu);
    if (!message) message = std::move(m);
    stop = true;
  }
};

// What the digest needs of one file. An empty file is present with size 0 and no chunks, so it
// still adds its path and size, while an absent one adds nothing.
struct FileRecord {
  bool present = false;
  uint64_t size = 0;
  std::vector<XXH128_hash_t> chunks;
};

int open_read(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }

// Hashes chunk `index` of `path` into `out`, reusing `buf`.
void hash_chunk(const std::string& path, uint64_t size, uint64_t index, std::vector<uint8_t>& buf, XXH128_hash_t& out,
                FirstError& err) {
  // Needs `index` below the chunk count, or `size - at` would wrap. For 2.5 MiB, chunk 2 starts at
  // 2097152 and is 524288 bytes long.
  const uint64_t at = index * kContentChunkBytes;
  const uint64_t len = std::min(size - at, kContentChunkBytes);
  buf.assign(len, 0);
  int fd = open_read(path);
  if (fd < 0) return err.record(errno_text("cannot read", path, errno));
  uint64_t got = 0;
  while (got < len) {
    // A read may return less than asked, so each round goes on at `at + got` until the chunk is
    // full.
    ssize_t n = ::pread(fd, buf.data() + got, len - got, static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return err.record(errno_text("cannot read", path, e));
    }
    if (n == 0) {
      ::close(fd);
      return err.record("cannot read " + path + ": the file shrank while it was hashed");
    }
    got += static_cast<uint64_t>(n);
  }
  ::close(fd);
  out = XXH3_128bits(buf.data(), len);
}

void hash_file(const std::string& path, FileRecord& rec, FirstError& err) {
  int fd = open_read(path);
  if (fd < 0) return;  // absent
  struct stat st;
  int rc = ::fstat(fd, &st);
  int e = errno;
  ::close(fd);
  if (rc != 0) return err.record(errno_text("cannot stat", path, e));
  if (!S_ISREG(st.st_mode)) return;  // a directory or device is not a file of the generation
  rec.present = true;
  rec.size = static_cast<uint64_t>(st.st_size);
  // Rounds up: 0 bytes give 0 chunks, 1048576 give 1 and 1048577 give 2.
  const uint64_t count = (rec.size + kContentChunkBytes - 1) / kContentChunkBytes;
  // Sized before the loop starts, so tasks write to distinct elements without a lock or a
  // reallocation.
  rec.chunks.assign(count, XXH128_hash_t{0, 0});
  if (count == 0) return;
  const uint64_t threads = static_cast<uint64_t>(std::max(1, par::max_concurrency()));
  // Aims at about two ranges per thread: 100 chunks on 8 threads give (100 + 15) / 16 = 7 chunks a
  // range.
  const uint64_t grain = std::max<uint64_t>(1, (count + 2 * threads - 1) / (2 * threads));
  par::parallel_for(tbb::blocked_range<uint64_t>(0, count, grain), [&](const tbb::blocked_range<uint64_t>& r) {
    std::vector<uint8_t> buf;
    for (uint64_t i = r.begin(); i != r.end() && !err.stop; ++i) hash_chunk(path, rec.size, i, buf, rec.chunks[i], err);
  });
}

// Writes the bytes lowest first whatever the host's byte order, so the digest is the same on every
// machine.
void feed_le(XXH3_state_t* s, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  XXH3_128bits_update(s, b, 8);
}

}  // namespace

Result<std::string> hash_generation_files(const std::string& dir, const std::vector<std::string>& paths) {
  std::vector<FileRecord> records(paths.size());
  FirstError err;
  par::parallel_for(tbb::blocked_range<size_t>(0, paths.size()), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end() && !err.stop; ++i) hash_file(path_join(dir, paths[i]), records[i], err);
  });
  if (err.message) return fail_msg(*err.message);

  XXH3_state_t* state = XXH3_createState();
  XXH3_128bits_reset(state);
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!records[i].present) continue;
    XXH3_128bits_update(state, paths[i].data(), paths[i].size());
    feed_le(state, records[i].size);
    for (const XXH128_hash_t& c : records[i].chunks) {
      feed_le(state, c.low64);
      feed_le(state, c.high64);
    }
  }
  XXH128_hash_t d = XXH3_128bits_digest(state);
  XXH3_freeState(state);
  return hex128(d.high64, d.low64);
}

std::vector<std::string> content_id_selection(const std::string& dir) {
  if (is_bucketed_generation(dir)) return bucketed_content_id_files();
  return list_generation_files(dir);
}

}  // namespace tembic
