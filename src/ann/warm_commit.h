// The writer's side of a generation's warm files: a warm-up writes and
// flushes every file under a temporary name, then renames in a new record
// (warm_record.h) naming each file with its size, its digest and, while it
// is not yet in place, its temporary name; that rename is the step that
// publishes the set. The files are renamed in afterwards and the record
// rewritten without temporary names. Every function here expects the caller
// to hold the index's writer lock.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ann/warm_record.h"
#include "base/result.h"

namespace tembic {

// One file to put in place: written, flushed and closed under `temp_name`
// (a name in the generation directory), of `size` bytes and `digest`.
struct WarmFileToPut {
  std::string name;
  std::string temp_name;
  uint64_t size = 0;
  unsigned __int128 digest = 0;
};

// Publishes `files` in `generation_dir` as one step, the others listed in
// `keep` (names) carried over from the current record, or entered from the
// file at that name as it is now when the record does not list it or it no
// longer matches; a kept name without a regular file is left out. First
// every final name must be free or a regular file ("cannot put {name} in
// place in {dir}: a folder or link holds its name"); then the record naming
// the temporary names is written, flushed and renamed in; then each file is
// renamed to its name and the record rewritten without temporary names. An
// error before the record is in place leaves the directory as it was (the
// temporary files are the caller's); after it, `published` is set, the set
// is published whatever happens, and the error, if any, is only that of the
// tidying renames, which settle finishes.
Status<> commit_warm_files(const std::string& generation_dir, uint64_t stamp, std::span<const WarmFileToPut> files,
                           std::span<const std::string_view> keep, bool& published);

// Replaces warm file `name` of `generation_dir` by `bytes` as one step: with
// a record, through commit_warm_files keeping every other listed file;
// without one, by an atomic rename of the file alone (the set stays
// unrecorded).
Status<> replace_warm_file(const std::string& generation_dir, std::string_view name, std::string_view bytes);

// Finishes a commit a stopped writer left (renames each file still at its
// listed temporary name, rewrites the record without them) and removes
// every other entry but a folder at a temporary name of warm files and
// records in the directory (links, FIFOs and sockets included), never
// following a link. The first error of a rename or removal.
Status<> settle_warm_files(const std::string& generation_dir);

}  // namespace tembic
