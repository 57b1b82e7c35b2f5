/*
 * Decides, before anything is written, whether the paths of a build can be used. The default index
 * path is built from the source root and refused if a component below that root is a symbolic
 * link. A given index directory is judged by what it already holds, and whatever is not recognised
 * as an index is refused.
 */
#include "index/build_common/index_location.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/safe_fs.h"
#include "index/generation/generation.h"

namespace tembic {

Result<std::string> default_index_dir(const std::string& src) {
  // An empty `src` gives the relative path ".tembic", which lies in the current directory.
  const std::string tembic_dir = src.empty() ? std::string(".tembic") : path_join(src, ".tembic");
  const std::string index_dir = path_join(tembic_dir, "index");
  // Both levels are checked, since a link at either one would lead the writes elsewhere; a missing
  // component passes.
  for (const std::string& component : {tembic_dir, index_dir}) {
    if (entry_type(component) == EntryType::Symlink)
      return fail_msg("refusing to write the index through a symbolic link: " + component);
  }
  return index_dir;
}

Status<> check_source_root(const std::string& src) {
  struct stat st {};
  // A stat that fails for whatever reason passes here, not only one for a missing root.
  if (::stat(src.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return fail_msg("source root is not a directory: " + src);
  return Unit{};
}

Status<> check_index_dir(const std::string& src, const std::string& index_dir) {
  struct stat st {};
  // stat follows links and so reports ENOENT for a missing entry and for a dangling link alike;
  // entry_type tells the two apart.
  if (::stat(index_dir.c_str(), &st) != 0) {
    // A dangling link would have the index created wherever it points.
    if (errno == ENOENT && entry_type(index_dir) == EntryType::Missing) return Unit{};
    if (errno == ENOENT) return fail_msg("index directory is a dangling symbolic link: " + index_dir);
    return fail_msg("cannot use index directory " + index_dir + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail_msg("index directory is not a directory: " + index_dir);
  // This stands before the test for an empty directory, so an empty source tree is refused as its
  // own index too.
  if (same_directory(src, index_dir))
    return fail_msg("index directory is the source tree itself: " + index_dir);
  auto names = list_dir(index_dir);
  if (!names) return fail_msg("cannot use index directory " + index_dir + ": " + names.error().message);
  if (names->empty()) return Unit{};
  for (const std::string& name : *names)
    if (name == "CURRENT" || name == "gen") return Unit{};
  // Indexes of the layouts before generations: a generation's files at the
  // top, which the next commit moves into a generation, or per-file products.
  if (entry_type(path_join(index_dir, "manifest.bin")) == EntryType::Regular) return Unit{};
  // A missing or unreadable "products" is no error of its own; the check falls through to the
  // refusal below.
  if (auto products = list_dir(path_join(index_dir, "products")))
    for (const std::string& name : *products)
      if (is_legacy_product_name(name)) return Unit{};
  // A directory holding only "notes.txt", for example, ends here, which keeps index files from
  // being mixed into unrelated ones.
  return fail_msg("index directory is neither empty nor an index (no CURRENT or gen): " + index_dir);
}

}  // namespace tembic
