/*
 * Resolves which generation directory of an index is live and guards such directories against
 * removal while in use. CURRENT is read with a size limit, its text checked, and only then turned
 * into a path; whatever fails on the way leads back to the index directory itself. The guarding
 * rests on flock: staging directories and reader pins hold a shared lock on the directory, and
 * removal goes ahead only if it gets the exclusive one at once. Both holder types own their
 * descriptor, so closing it gives up the hold.
 */
#include "index/generation/generation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/errno_text.h"
#include "base/mapped_file.h"
#include "base/quoted_text.h"
#include "base/safe_fs.h"
#include "base/unicode_text.h"
#include "base/utf8.h"

namespace tembic {

namespace {

int open_dir_no_follow(const std::string& dir) {
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

// The id is the last path component without trailing slashes: "a/gen/x/" gives "x". It is empty
// for "/", ".", ".." and names that are not UTF-8, while `dir` is kept as given.
Generation generation_of(const std::string& dir) {
  std::string_view d = dir;
  while (d.size() > 1 && d.back() == '/') d.remove_suffix(1);
  size_t slash = d.rfind('/');
  std::string_view last = slash == std::string_view::npos ? d : d.substr(slash + 1);
  if (last == "." || last == ".." || last == "/" || !is_valid_utf8(last)) last = {};
  return {dir, std::string(last)};
}

bool is_content_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_legacy_product_name(std::string_view name) {
  // 64 digits plus the 4 of ".tpb" make 68; testing the length first keeps `substr(64)` within
  // range.
  if (name.size() != 68 || name.substr(64) != ".tpb") return false;
  for (size_t i = 0; i < 64; ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace {

// "gen/", 32 hex digits and a line feed; a few hundred bytes leave room for
// white space around it, anything longer is no CURRENT.
constexpr uint64_t kMaxCurrentBytes = 256;

// The directory a CURRENT text names, or why it names none.
struct CurrentTarget {
  std::optional<std::string> dir;
  const char* reason = nullptr;
};

// Checks the whole text before building a path from it, so nothing but 32 hex digits after "gen/"
// can reach the file system and no ".." or further "/" gets in.
CurrentTarget current_target(const std::string& index_dir, std::string_view text) {
  if (!is_valid_utf8(text)) return {std::nullopt, "not UTF-8"};
  std::string_view named = trim_white_space(text);
  if (!named.starts_with("gen/") || !is_content_id(named.substr(4)))
    return {std::nullopt, "not gen/ and a content id"};
  const std::string gen = path_join(index_dir, "gen");
  const std::string dir = path_join(gen, std::string(named.substr(4)));
  // Both levels are tested, since a link at either one would lead out of the index directory; a
  // link is not reported as a directory.
  if (entry_type(gen) != EntryType::Directory || entry_type(dir) != EntryType::Directory)
    return {std::nullopt, "no such generation directory"};
  return {dir, nullptr};
}

}  // namespace

std::string current_generation_dir(const std::string& index_dir) {
  auto text = read_file_no_follow(path_join(index_dir, "CURRENT"), kMaxCurrentBytes);
  if (!text) return index_dir;
  return current_target(index_dir, *text).dir.value_or(index_dir);
}

std::optional<std::string> current_load_failure(const std::string& index_dir) {
  const std::string path = path_join(index_dir, "CURRENT");
  if (entry_type(path) == EntryType::Missing) return std::nullopt;
  auto head = read_file_head_no_follow(path, kMaxCurrentBytes + 1);
  if (!head) return "CURRENT names no generation that can be loaded: " + head.error().message;
  const std::string_view text(reinterpret_cast<const char*>(head->bytes.data()), head->bytes.size());
  // Size is judged before the text, by the same limit current_generation_dir reads with, so both
  // agree on which files are refused.
  const char* reason = head->size > kMaxCurrentBytes ? "longer than a CURRENT can be" : nullptr;
  if (!reason) {
    const CurrentTarget target = current_target(index_dir, text);
    if (target.dir) return std::nullopt;
    reason = target.reason;
  }
  // The text as it stands, trimmed of ASCII white space only, so that bytes
  // that are not UTF-8 are shown too.
  const std::string_view shown = trim_ascii_white_space(text);
  return "CURRENT names a generation that cannot be loaded: " + quoted_bytes(shown) + " (" + reason + ")";
}

bool is_generation_file(std::string_view rel) {
  for (const TopLevelFile& f : kTopLevelFiles)
    if (f.listed && rel == f.name) return true;
  for (const GenerationFamily& f : kGenerationFamilies)
    if (is_family_file(f, rel)) return true;
  return false;
}

bool is_node_family_file(std::string_view rel) { return is_family_file("nodes", rel); }

bool is_edge_family_file(std::string_view rel) { return is_family_file("edges", rel); }

void StagingDir::reset() noexcept {
  // Removed while still held, so no sweep meets it half removed.
  if (owned_ && entry_type(path_) == EntryType::Directory) (void)remove_tree_no_follow(path_);
  // Cleared together with the descriptor, so a second reset, as when the destructor follows, does
  // nothing.
  owned_ = false;
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

StagingDir& StagingDir::operator=(StagingDir&& o) noexcept {
  if (this != &o) {
    // Gives up the directory and lock held so far; overwriting the fields without this would leak
    // both.
    reset();
    path_ = std::move(o.path_);
    // The source is left with no descriptor and no ownership, so its destructor neither closes the
    // lock nor removes the moved directory.
    lock_fd_ = std::exchange(o.lock_fd_, -1);
    owned_ = std::exchange(o.owned_, false);
  }
  return *this;
}

StagingDir::~StagingDir() { reset(); }

// The process id keeps names of running processes apart and the counter those within one process.
// A directory already at the name can be left from a dead process whose id was reused, so it is
// cleared first.
Result<StagingDir> StagingDir::create(const std::string& index_dir) {
  static std::atomic<uint64_t> counter{0};
  const std::string gen = path_join(index_dir, "gen");
  // Only the link is removed, not its target; make_dirs then creates a real `gen`, which keeps the
  // staging files inside the index.
  if (entry_type(gen) == EntryType::Symlink) (void)remove_file_no_follow(gen);
  StagingDir s;
  s.path_ = path_join(gen, ".staging-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
  switch (entry_type(s.path_)) {
    case EntryType::Directory: (void)remove_tree_no_follow(s.path_); break;
    case EntryType::Missing: break;
    default: (void)remove_file_no_follow(s.path_);
  }
  if (auto m = make_dirs(s.path_); !m) return fail(std::move(m).error());
  // Set before the open and the lock, so that if either fails the destructor of `s` removes the
  // new directory.
  s.owned_ = true;
  s.lock_fd_ = open_dir_no_follow(s.path_);
  if (s.lock_fd_ < 0) return fail_msg(errno_text("cannot open", s.path_, errno));
  // Shared, which conflicts with the exclusive lock in remove_generation_unless_in_use. The lock
  // belongs to the opened directory and not to its name, so a rename does not end it.
  if (::flock(s.lock_fd_, LOCK_SH) != 0) return fail_msg(errno_text("cannot lock", s.path_, errno));
  return s;
}

GenerationPin& GenerationPin::operator=(GenerationPin&& o) noexcept {
  if (this != &o) {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = o.lock_fd_;
    o.lock_fd_ = -1;
  }
  return *this;
}

GenerationPin::~GenerationPin() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<GenerationPin> GenerationPin::pin(const std::string& dir) {
  GenerationPin p;
  p.lock_fd_ = open_dir_no_follow(dir);
  if (p.lock_fd_ < 0) return fail_msg(errno_text("cannot pin generation", dir, errno));
  // Waits out a sweep that is removing this directory right now.
  if (::flock(p.lock_fd_, LOCK_SH) != 0) return fail_msg(errno_text("cannot pin generation", dir, errno));
  // The lock may have been granted only after a removal finished. The descriptor still works then,
  // but a link count of 0 shows that the directory is gone.
  struct stat st;
  if (::fstat(p.lock_fd_, &st) != 0 || st.st_nlink == 0)
    return fail_msg("cannot pin generation " + dir + ": it was removed");
  return p;
}

bool remove_generation_unless_in_use(const std::string& dir) {
  int fd = open_dir_no_follow(dir);
  if (fd < 0) return false;
  bool removed = false;
  // LOCK_NB makes a held directory return false at once instead of waiting for its holder. The
  // lock is kept until the tree is gone, so a pin opened meanwhile blocks and then finds the
  // directory removed.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) removed = static_cast<bool>(remove_tree_no_follow(dir));
  ::close(fd);
  return removed;
}

}  // namespace tembic
