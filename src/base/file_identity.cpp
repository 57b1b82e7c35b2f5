/*
 * Identifies a regular file by one lstat; a failed call, directory or symbolic link yields
 * nothing.
 */
#include "base/file_identity.h"

namespace tembic {

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return file_identity_of(st);
}

}  // namespace tembic
