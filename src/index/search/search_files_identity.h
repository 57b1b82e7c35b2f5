// Who the files are that a search of a generation reads beside its graph
// stores, and that change without a new generation: the warm-up files of the
// generation directory and the switch files of the index and of the user.
// The open-index cache compares them on every call, so that a warm-up, a
// tuning or a switch written by any process is seen by the next open.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ann/warm_record.h"

namespace tembic {

// Who a file is: an edit in place changes its size or modification time, a
// replacement its inode. The change time is left out: the next commit's hard
// links to the files it carries over move it on files that did not change.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;

  bool operator==(const FileIdentity&) const = default;
};

// The identity of the regular file at `path` (a link is not followed); none
// when there is none.
std::optional<FileIdentity> file_identity(const std::string& path);

// One identity, or its absence, per file in a fixed order, and that of the
// generation's warm record.
struct SearchFilesIdentity {
  std::vector<std::optional<FileIdentity>> files;
  WarmRecordIdentity warm;

  bool operator==(const SearchFilesIdentity&) const = default;
};

// The identities of "postings.bin", "ann.bin", "ann.files", "ann.stamp",
// "ann.model.json", "ann.model.bin", "ann.calib", "ann.dense" and
// "ann.dense.json" in `generation_dir`, of "dense.channel" and "encoder.dir"
// in `index_dir`, and of the user's "encoder.dir" (none without a home
// directory), and warm_record_identity of `generation_dir` (which changes
// with the set of warm files, those still under a temporary name included).
// A file that appears, goes or is replaced changes the result.
SearchFilesIdentity search_files_identity(const std::string& generation_dir, const std::string& index_dir);

}  // namespace tembic
