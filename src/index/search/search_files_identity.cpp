/*
 * Gathers file identities into one comparable value, in the order warm files, index switches, user
 * switch, then the warm record.
 */
#include "index/search/search_files_identity.h"

#include "ann/switch_file.h"
#include "base/result.h"
#include "base/safe_fs.h"
#include "base/warm_files.h"
#include "index/encoder_install/encoder_home.h"

namespace tembic {

SearchFilesIdentity search_files_identity(const std::string& generation_dir, const std::string& index_dir) {
  SearchFilesIdentity out;
  out.files.reserve(std::size(kSearchedWarmFiles) + std::size(kIndexSwitchNames) + 1);
  for (std::string_view name : kSearchedWarmFiles)
    out.files.push_back(file_identity(path_join(generation_dir, std::string(name))));
  for (const char* name : kIndexSwitchNames) out.files.push_back(file_identity(path_join(index_dir, name)));
  const Result<std::string> user_switch = global_encoder_dir_path();
  // A missing path still fills its slot, so the list keeps its length and equality compares the
  // same file at each position.
  out.files.push_back(user_switch ? file_identity(*user_switch) : std::nullopt);
  out.warm = warm_record_identity(generation_dir);
  return out;
}

}  // namespace tembic
