/*
 * Every way in goes through open_regular, which checks the type and size on the descriptor it has
 * opened rather than on the path, so both describe the very file that is then read. Its callers
 * own that descriptor and close it before they return; a mapping outlives the close. Failures
 * travel upward as a verb or stage plus a reason, and the functions that give plain messages add
 * the path at the end.
 */
#include "base/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tembic {
namespace {

// Why a file could not be opened: the verb of the message and the reason.
struct OpenFailure {
  const char* verb;
  std::string reason;
  std::string message(const std::string& path) const { return std::string(verb) + " " + path + ": " + reason; }
};

// Opens a regular file without following a final link; the fd and its size.
Result<std::pair<int, uint64_t>, OpenFailure> open_regular(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the type check
  // below can then refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    // With O_NOFOLLOW, a final component that is a link makes open fail with ELOOP.
    if (err == ELOOP) return fail(OpenFailure{"refusing to open", "it is a symbolic link"});
    return fail(OpenFailure{"cannot open", std::strerror(err)});
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(OpenFailure{"cannot stat", std::strerror(err)});
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(OpenFailure{"refusing to open", "not a regular file"});
  }
  return std::pair<int, uint64_t>{fd, static_cast<uint64_t>(st.st_size)};
}

}  // namespace

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
  // The source is emptied so that only one object unmaps the pages.
  other.data_ = nullptr;
  other.size_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // Without this test, a self-move would unmap the pages the object goes on pointing to.
  if (this != &other) {
    if (data_ && size_) ::munmap(const_cast<uint8_t*>(data_), size_);
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ && size_) ::munmap(const_cast<uint8_t*>(data_), size_);
}

void MappedFile::drop_resident() const {
  // A read-only private mapping holds no page of its own: dropped pages are
  // read again from the file.
  if (data_ && size_) (void)::madvise(const_cast<uint8_t*>(data_), size_, MADV_DONTNEED);
}

void MappedFile::drop_resident(uint64_t offset, uint64_t len) const {
  if (!data_ || offset >= size_ || len == 0) return;
  // Since offset < size_ here, the subtraction cannot wrap, and capping len keeps the sum from
  // overflowing: size 10000, offset 9000, len 5000 gives end 10000.
  const uint64_t end = offset + std::min(len, size_ - offset);
  // The mapping starts on a page boundary; the range is widened to whole pages.
  const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // madvise needs a page-aligned start but rounds the length up itself. With 4096-byte pages,
  // offset 9000 becomes 8192.
  const uint64_t from = offset / page * page;
  (void)::madvise(const_cast<uint8_t*>(data_) + from, end - from, MADV_DONTNEED);
}

Result<MappedFile> MappedFile::open(const std::string& path) {
  auto m = open_staged(path);
  if (!m) {
    const MapFailure& f = m.error();
    // TooLarge cannot arrive here, because open_staged sets no real limit; whatever is not Open is
    // therefore Map.
    return fail_msg(std::string(f.stage == MapFailure::Stage::Open ? f.open_verb : "cannot map") + " " + path + ": " +
                    f.reason);
  }
  return std::move(m).value();
}

Result<MappedFile, MapFailure> MappedFile::open_staged(const std::string& path) {
  return open_bounded(path, UINT64_MAX);
}

Result<MappedFile, MapFailure> MappedFile::open_bounded(const std::string& path, uint64_t max_size) {
  auto opened = open_regular(path);
  if (!opened) {
    OpenFailure f = std::move(opened).error();
    // The verb points to a string literal, so the pointer stays good after f is gone.
    return fail(MapFailure{MapFailure::Stage::Open, f.verb, std::move(f.reason)});
  }
  auto [fd, size] = *opened;
  if (size > max_size) {
    ::close(fd);
    return fail(MapFailure{MapFailure::Stage::TooLarge, "", "", size});
  }
  MappedFile m;
  // mmap rejects a length of zero, so an empty file keeps the default view: null data, size 0.
  if (size > 0) {
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      int err = errno;
      ::close(fd);
      return fail(MapFailure{MapFailure::Stage::Map, "", std::strerror(err)});
    }
    // From here m owns the mapping and its destructor releases it.
    m.data_ = static_cast<const uint8_t*>(p);
    m.size_ = size;
  }
  ::close(fd);
  return m;
}

namespace {

std::string too_large(const std::string& path, uint64_t size, uint64_t max_size) {
  return "refusing to read " + path + ": " + std::to_string(size) + " bytes, more than the " +
         std::to_string(max_size) + " its format allows";
}

// Reads up to `n` bytes at the start of `fd` into `out`; gives the count read.
uint64_t read_prefix(int fd, uint8_t* out, uint64_t n) {
  uint64_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop, so the caller sees a short count.
    if (r <= 0) break;
    got += static_cast<uint64_t>(r);
  }
  return got;
}

}  // namespace

Result<MappedFile> map_file_no_follow(const std::string& path, uint64_t max_size) {
  auto m = MappedFile::open_bounded(path, max_size);
  if (m) return std::move(m).value();
  const MapFailure& f = m.error();
  switch (f.stage) {
    case MapFailure::Stage::Open: return fail_msg(std::string(f.open_verb) + " " + path + ": " + f.reason);
    case MapFailure::Stage::TooLarge: return fail_msg(too_large(path, f.size, max_size));
    // Leaves the switch for the mapping message below it.
    case MapFailure::Stage::Map: break;
  }
  return fail_msg("cannot map " + path + ": " + f.reason);
}

Result<FileHead> read_file_head_no_follow(const std::string& path, uint64_t n) {
  auto opened = open_regular(path);
  if (!opened) return fail_msg(opened.error().message(path));
  auto [fd, size] = *opened;
  FileHead head;
  head.size = size;
  // The buffer never exceeds the file: n = 4096 on a 100-byte file allocates 100.
  head.bytes.resize(std::min(n, size));
  // Cuts the buffer to what was really read; head.size keeps the length seen at opening.
  head.bytes.resize(read_prefix(fd, head.bytes.data(), head.bytes.size()));
  ::close(fd);
  return head;
}

Result<std::string> read_file_no_follow(const std::string& path, uint64_t max_size) {
  auto opened = open_regular(path);
  if (!opened) return fail_msg(opened.error().message(path));
  auto [fd, size] = *opened;
  if (size > max_size) {
    ::close(fd);
    return fail_msg(too_large(path, size, max_size));
  }
  std::string out;
  out.resize(size);
  uint64_t got = 0;
  // Stops at the size noted at opening, so bytes appended since then are left out.
  while (got < size) {
    ssize_t n = ::read(fd, out.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  ::close(fd);
  out.resize(got);  // a file that shrank meanwhile gives what was there
  return out;
}

}  // namespace tembic
