/*
 * Works out the per-user paths from the environment, and writes or deletes the small file that
 * enables an encoder. The path functions build on one another and pass a missing home on as their
 * error. The two that change the enable file take the same lock in its directory and keep it until
 * they return, so one caller's deletion cannot fall between another's write and rename.
 */
#include "index/encoder_install/encoder_home.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/atomic_file.h"
#include "base/safe_fs.h"
#include "index/encoder_install/dir_lock.h"

namespace tembic {

namespace {

constexpr const char* kHomeLock = "encoder.dir.lock";

std::string errno_text() { return std::strerror(errno); }

// The parent of a path as written ("" when it has none).
std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  // A slash at index 0 has to be kept: "/x" gives "/", while "a/b" gives "a".
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Result<std::string> tembic_home_dir() {
  if (const char* home = std::getenv("TEMBIC_HOME")) return std::string(home);
  if (const char* profile = std::getenv("HOME")) return path_join(profile, ".tembic");
  return fail_msg("no home directory (set TEMBIC_HOME)");
}

Result<std::string> global_encoder_dir_path() {
  auto home = tembic_home_dir();
  if (!home) return fail(std::move(home).error());
  return path_join(*home, "encoder.dir");
}

Result<std::string> resolve_models_dir(const std::optional<std::string>& models_dir) {
  if (models_dir) return *models_dir;
  if (const char* dir = std::getenv("TEMBIC_MODELS_DIR")) return std::string(dir);
  auto home = tembic_home_dir();
  if (!home) return fail(std::move(home).error());
  return path_join(*home, "models");
}

Result<std::string> write_global_encoder_dir(const std::string& model_dir) {
  auto path = global_encoder_dir_path();
  if (!path) return path;
  const std::string parent = parent_of(*path);
  if (!parent.empty()) {
    if (int err = make_dirs_errno(parent)) return fail_msg("creating " + parent + ": " + std::strerror(err));
  }
  // The directory must exist by now, since the lock file is created in it. A path without a slash
  // lies in the working directory, hence ".".
  auto lock = DirLock::acquire(parent.empty() ? "." : parent, kHomeLock);
  if (!lock) return fail(std::move(lock).error());
  const std::string tmp = *path + ".tmp";
  if (int err = write_file_flushed(tmp, model_dir + "\n")) return fail_msg("writing " + tmp + ": " + std::strerror(err));
  // The temporary lies beside the target, so the rename replaces the old file in one step and a
  // reader meets either the old text or the new.
  if (::rename(tmp.c_str(), path->c_str()) != 0) return fail_msg("writing " + *path + ": " + errno_text());
  return path;
}

Result<bool> remove_global_encoder_dir() {
  auto path = global_encoder_dir_path();
  if (!path) return fail(std::move(path).error());
  const std::string parent = parent_of(*path);
  // No home directory yet: nothing is enabled, and none is made for the lock.
  std::optional<DirLock> lock;
  if (entry_type(parent.empty() ? "." : parent) == EntryType::Directory) {
    auto held = DirLock::acquire(parent.empty() ? "." : parent, kHomeLock);
    if (!held) return fail(std::move(held).error());
    // Moved out of the block so that the lock is still held during the unlink below.
    lock = std::move(*held);
  }
  if (::unlink(path->c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return fail_msg("removing " + *path + ": " + errno_text());
}

}  // namespace tembic
