#include "index/search/search_files_identity.h"

#include <sys/stat.h>

#include "base/safe_fs.h"
#include "base/result.h"
#include "index/encoder_install/encoder_home.h"

namespace tembic {

namespace {

constexpr const char* kWarmFiles[] = {"postings.bin", "ann.bin",   "ann.files", "ann.stamp",     "ann.model.json",
                                      "ann.model.bin", "ann.calib", "ann.dense", "ann.dense.json"};
constexpr const char* kIndexSwitchFiles[] = {"dense.channel", "encoder.dir"};

}  // namespace

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec),
                      static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

SearchFilesIdentity search_files_identity(const std::string& generation_dir, const std::string& index_dir) {
  SearchFilesIdentity out;
  out.files.reserve(std::size(kWarmFiles) + std::size(kIndexSwitchFiles) + 1);
  for (const char* name : kWarmFiles) out.files.push_back(file_identity(path_join(generation_dir, name)));
  for (const char* name : kIndexSwitchFiles) out.files.push_back(file_identity(path_join(index_dir, name)));
  const Result<std::string> user_switch = global_encoder_dir_path();
  out.files.push_back(user_switch ? file_identity(*user_switch) : std::nullopt);
  out.warm = warm_record_identity(generation_dir);
  return out;
}

}  // namespace tembic
