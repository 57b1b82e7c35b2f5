// File-system operations inside directories whose contents may be hostile
// (an index shipped in a cloned repository): nothing here follows a symbolic
// link, and removal takes one named entry, never "everything in a folder".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tembic {

enum class EntryType : uint8_t { Missing, Regular, Directory, Symlink, Other };

// The entry's own type (lstat): a link is reported as a link.
EntryType entry_type(const std::string& path);

// Removes one non-directory entry; a symbolic link is removed as a link.
// A missing entry is fine. A directory is refused.
Status<> remove_file_no_follow(const std::string& path);

// Removes a directory tree written by this system. Links inside are removed
// as links, never followed; `path` itself must be a real directory.
Status<> remove_tree_no_follow(const std::string& path);

// The names in a directory (not "." or ".."), sorted bytewise.
Result<std::vector<std::string>> list_dir(const std::string& dir);

// Creates `dir` and its missing parents (mode 0755).
Status<> make_dirs(const std::string& dir);
// The same, giving the errno of the first failure (ENOTDIR when `dir` ends
// up not a directory) and, in `failed`, the path that failed; 0 on success.
int make_dirs_errno(const std::string& dir, std::string* failed = nullptr);

// Hard-links `from` to `to` (replacing `to`), else copies it durably; `from`
// must be a regular file, not a link. Returns true when linked.
Result<bool> hard_link_or_copy(const std::string& from, const std::string& to);

// Hard-links `from` to `to`, replacing an entry `to` (removed as a link, never
// followed). `from` must be a regular file itself, not a link. No copy fallback.
Status<> hard_link_no_follow(const std::string& from, const std::string& to);

// The size of a regular file (the entry itself, not a link's target);
// nothing when it is missing, a link or not a regular file.
std::optional<uint64_t> regular_file_size(const std::string& path);

// Removes an empty directory (a link is refused); fails when it is not empty.
Status<> remove_empty_dir(const std::string& path);

// The canonical absolute path (links resolved), or nothing when it cannot be
// resolved.
std::optional<std::string> canonical_path(const std::string& path);

// Whether two directory paths name the same directory: compared canonically
// when both resolve, else as written, component by component.
bool same_directory(const std::string& a, const std::string& b);

// The components of a path as written: "/" first for an absolute path, then
// its names, empty names and "." left out ("a//./b/" gives a, b). Nothing is
// resolved on disk.
std::vector<std::string> path_components(const std::string& p);

// Whether two paths are the same as written: equal bytes, else equal
// components one by one. Nothing is resolved on disk.
bool path_eq(const std::string& a, const std::string& b);

// "a" + "/" + "b", without doubling the separator.
std::string path_join(const std::string& a, const std::string& b);

}  // namespace tembic
