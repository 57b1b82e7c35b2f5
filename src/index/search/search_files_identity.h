// Who the files are that a search of a generation reads beside its graph
// stores, and that change without a new generation: the warm-up files of the
// generation directory and the switch files of the index and of the user.
// The open-index cache compares them on every call, so that a warm-up, a
// tuning or a switch written by any process is seen by the next open.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ann/warm_set.h"
#include "base/file_identity.h"

namespace tembic {

// One identity, or its absence, per file in a fixed order, and that of the
// generation's warm record.
struct SearchFilesIdentity {
  std::vector<std::optional<FileIdentity>> files;
  WarmRecordIdentity warm;

  bool operator==(const SearchFilesIdentity&) const = default;
};

// The identities of the files of `generation_dir` a search reads
// (kSearchedWarmFiles of base/warm_files.h), of the switch files of
// `index_dir` (kIndexSwitchNames), and of the user's "encoder.dir" (none
// without a home directory), and warm_record_identity of `generation_dir`
// (which changes with the set of warm files, those still under a temporary
// name included). A file that appears, goes or is replaced changes the
// result.
SearchFilesIdentity search_files_identity(const std::string& generation_dir, const std::string& index_dir);

}  // namespace tembic
