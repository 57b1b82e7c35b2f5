/*
 * Wraps POSIX file calls, and splits, joins and compares paths. entry_type is the gate for removal
 * and linking: they ask it first what stands at the path, and go ahead only for the kinds they
 * handle. Refusals come back through fail_msg, while reported failures to make, link or remove an
 * entry come through fail_io, so callers can tell them apart.
 */
#include "base/safe_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/atomic_file.h"
#include "base/errno_text.h"
#include "base/mapped_file.h"

namespace tembic {

// Any lstat failure gives Missing, so an entry that cannot be examined looks the same as an absent
// one.
EntryType entry_type(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return EntryType::Missing;
  if (S_ISLNK(st.st_mode)) return EntryType::Symlink;
  if (S_ISREG(st.st_mode)) return EntryType::Regular;
  if (S_ISDIR(st.st_mode)) return EntryType::Directory;
  return EntryType::Other;
}

Status<> remove_file_no_follow(const std::string& path) {
  if (entry_type(path) == EntryType::Directory) return fail_msg("refusing to remove directory " + path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail_io(errno_text("cannot remove", path, errno));
  return Unit{};
}

// Each directory is met twice on the stack: first to unlink its files and push its subdirectories,
// then, when those above it are gone, to rmdir it. For t holding d and f, t pushes d and unlinks
// f, d is emptied and removed, then t. A failure stops the work and leaves what remains.
Status<> remove_tree_no_follow(const std::string& path) {
  if (entry_type(path) != EntryType::Directory) return fail_msg("refusing to remove " + path + ": not a directory");
  // Iterative depth-first removal: a stack of directories still to empty.
  std::vector<std::pair<std::string, bool>> stack{{path, false}};
  while (!stack.empty()) {
    // A copy, not a reference: emplace_back below may move the stack's storage.
    auto [dir, expanded] = stack.back();
    if (expanded) {
      stack.pop_back();
      if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) return fail_io(errno_text("cannot remove", dir, errno));
      continue;
    }
    stack.back().second = true;
    auto names = list_dir(dir);
    if (!names) return fail(std::move(names).error());
    for (const auto& name : *names) {
      std::string child = path_join(dir, name);
      if (entry_type(child) == EntryType::Directory) {
        stack.emplace_back(child, false);
      } else if (::unlink(child.c_str()) != 0 && errno != ENOENT) {
        return fail_io(errno_text("cannot remove", child, errno));
      }
    }
  }
  return Unit{};
}

Result<std::vector<std::string>> list_dir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail_msg(errno_text("cannot list", dir, errno));
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

int make_dirs_errno(const std::string& dir, std::string* failed) {
  if (dir.empty()) return 0;
  std::string partial;
  size_t i = 0;
  // Tries each prefix in turn: "a/b" gives "a", then "a/b", after which i is 4 and the loop ends.
  // For "/a" the first prefix is empty and skipped.
  while (i <= dir.size()) {
    size_t slash = dir.find('/', i);
    if (slash == std::string::npos) slash = dir.size();
    partial = dir.substr(0, slash);
    if (!partial.empty() && ::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      // Saved first, since assigning the string may change errno.
      const int err = errno;
      if (failed) *failed = partial;
      return err;
    }
    i = slash + 1;
  }
  // mkdir also says EEXIST for a file or a link, so the last entry's type is checked here.
  if (entry_type(dir) != EntryType::Directory) {
    if (failed) *failed = dir;
    return ENOTDIR;
  }
  return 0;
}

Status<> make_dirs(const std::string& dir) {
  std::string failed;
  const int err = make_dirs_errno(dir, &failed);
  if (err == ENOTDIR && failed == dir) return fail_io("cannot create directory " + dir + ": not a directory");
  if (err != 0) return fail_io(errno_text("cannot create directory", failed, err));
  return Unit{};
}

Result<bool> hard_link_or_copy(const std::string& from, const std::string& to) {
  if (entry_type(from) != EntryType::Regular) return fail_msg("cannot carry " + from + ": not a regular file");
  // link fails when the target name exists, so the old entry goes first.
  if (auto rm = remove_file_no_follow(to); !rm) return fail(std::move(rm).error());
  // Any link failure, such as paths on two different file systems, leads to the copy.
  if (::link(from.c_str(), to.c_str()) == 0) return true;
  auto bytes = MappedFile::open(from);
  if (!bytes) return fail(std::move(bytes).error());
  if (auto w = write_file_atomic(to, bytes->bytes()); !w) return fail(std::move(w).error());
  return false;
}

Status<> hard_link_no_follow(const std::string& from, const std::string& to) {
  if (entry_type(from) != EntryType::Regular) return fail_msg("cannot link " + from + ": not a regular file");
  if (auto rm = remove_file_no_follow(to); !rm) return fail(std::move(rm).error());
  // linkat without AT_SYMLINK_FOLLOW links the entry itself, never a link's target.
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0)
    return fail_io(errno_text("cannot link", to, errno));
  return Unit{};
}

std::optional<uint64_t> regular_file_size(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

Status<> remove_empty_dir(const std::string& path) {
  if (entry_type(path) != EntryType::Directory) return fail_msg("refusing to remove " + path + ": not a directory");
  if (::rmdir(path.c_str()) != 0) return fail_io(errno_text("cannot remove", path, errno));
  return Unit{};
}

std::optional<std::string> canonical_path(const std::string& path) {
  // With a null buffer realpath allocates the result, which is freed once copied.
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

std::vector<std::string> path_components(const std::string& p) {
  std::vector<std::string> out;
  if (!p.empty() && p[0] == '/') out.emplace_back("/");
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    // Doubled and trailing slashes give empty parts, dropped here; ".." is kept, so "a/../b" and
    // "b" differ.
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    i = j + 1;
  }
  return out;
}

bool same_directory(const std::string& a, const std::string& b) {
  auto ca = canonical_path(a);
  auto cb = canonical_path(b);
  // When either path does not resolve, such as a directory not yet made, the written forms decide.
  if (ca && cb) return *ca == *cb;
  return path_eq(a, b);
}

bool path_eq(const std::string& a, const std::string& b) { return a == b || path_components(a) == path_components(b); }

std::string path_join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

}  // namespace tembic
