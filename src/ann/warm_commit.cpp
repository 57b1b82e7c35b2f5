/*
 * Puts warm files in place through a record on disk, so that a writer stopped between two renames
 * leaves enough behind to finish the job. commit_warm_files builds the new record in memory,
 * checks the target names, publishes the record with the temporary names in it, renames the files
 * and then writes the record again without those names. replace_warm_file settles the directory
 * first, writes one temporary file and hands it to that commit. settle_warm_files works from the
 * record alone: it completes pending renames, then clears leftover temporaries.
 */
#include "ann/warm_commit.h"

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "ann/test_hooks.h"
#include "base/atomic_file.h"
#include "base/file_identity.h"
#include "base/safe_fs.h"

namespace tembic {

namespace {

std::atomic<WarmCommitStepTestHook> g_commit_hook{nullptr};

// Loads the hook once into a local, so a hook cleared by another thread between the test and the
// call cannot lead to a call through null.
void commit_step(int step) {
  if (auto hook = g_commit_hook.load()) hook(step);
}

std::string errno_text(int err) { return std::strerror(err); }

// Writes `record` as the directory's record: a new file, flushed, renamed
// over the old one, the directory flushed.
Status<> put_record(const std::string& dir, const WarmRecord& record) {
  const std::string path = path_join(dir, kWarmRecordName);
  auto w = AtomicFileWriter::create(path);
  if (!w) return fail(std::move(w).error());
  if (auto s = w->write(warm_record_text(record)); !s) return s;
  if (auto s = w->finish(); !s) return s;
  // An error here comes after the rename, so a failed status does not prove that the old record
  // still stands; commit_warm_files reads the record back for that reason.
  return fsync_dir(dir);
}

}  // namespace

void set_warm_commit_step_test_hook(WarmCommitStepTestHook hook) { g_commit_hook.store(hook); }

Status<> commit_warm_files(const std::string& generation_dir, uint64_t stamp, std::span<const WarmFileToPut> files,
                           std::span<const std::string_view> keep, bool& published) {
  const std::optional<WarmRecord> old = read_warm_record(generation_dir);
  WarmRecord next;
  next.stamp = stamp;
  for (const WarmFileToPut& f : files) {
    if (!is_warm_file_name(f.name)) return fail_msg("not a warm file name: " + f.name);
    next.files.push_back({f.name, f.size, f.digest, f.temp_name});
  }
  for (std::string_view name : keep) {
    // Skips a name that `files` already supplied or that `keep` repeats, since a record listing
    // one name twice does not parse.
    if (next.find(name)) continue;
    const std::string own = path_join(generation_dir, std::string(name));
    const std::optional<FileIdentity> id = file_identity(own);
    if (!id) continue;
    const uint64_t size = id->size;
    const WarmRecordEntry* listed = old ? old->find(name) : nullptr;
    // The listed digest is reused without reading the file if the entry is in place and the size
    // agrees. An entry with a pending name describes the temporary file, not what lies at the
    // final name, so that file is hashed afresh below.
    if (listed && listed->pending.empty() && listed->size == size) {
      next.files.push_back(*listed);
      continue;
    }
    const std::optional<unsigned __int128> digest = warm_file_digest(own, size);
    if (digest) next.files.push_back({std::string(name), size, *digest, {}});
  }
  // Every final name must be free or a regular file before anything is
  // published: a rename over a folder would fail half-way.
  for (const WarmRecordEntry& e : next.files) {
    const EntryType type = entry_type(path_join(generation_dir, e.name));
    if (type != EntryType::Missing && type != EntryType::Regular)
      return fail_msg("cannot put " + e.name + " in place in " + generation_dir + ": a folder or link holds its name");
  }
  if (const EntryType type = entry_type(path_join(generation_dir, kWarmRecordName));
      type != EntryType::Missing && type != EntryType::Regular)
    return fail_msg(std::string("cannot put ") + kWarmRecordName + " in place in " + generation_dir +
                    ": a folder or link holds its name");

  // The returns above leave `published` as the caller set it, so a caller that tests it after an
  // error must start it at false, as replace_warm_file does.
  published = false;
  if (auto s = put_record(generation_dir, next); !s) {
    // A record renamed in before a later step failed publishes all the same.
    published = read_warm_record(generation_dir) == next;
    // If the record did land, the error is dropped and the commit goes on; the directory is
    // flushed again after the renames.
    if (!published) return s;
  }
  published = true;
  // Step 1 is the published record, then one step per successful rename, then the final record:
  // two pending files give steps 1 to 4.
  int step = 1;
  commit_step(step++);
  // Published: from here on the set is the new one, wherever its files lie.
  Status<> first_error = Unit{};
  for (WarmRecordEntry& e : next.files) {
    if (e.pending.empty()) continue;
    const std::string from = path_join(generation_dir, e.pending);
    const std::string to = path_join(generation_dir, e.name);
    if (::rename(from.c_str(), to.c_str()) != 0) {
      if (first_error) first_error = fail_msg("cannot rename " + from + " to " + to + ": " + errno_text(errno));
      continue;
    }
    e.pending.clear();
    commit_step(step++);
  }
  // The record on disk still has the temporary names at this point, so settle_warm_files can retry
  // the failed rename.
  if (!first_error) return first_error;
  // The renames must be flushed before the record drops the temporary names. In the other order a
  // crash could leave a record that calls a file in place while it still lies under its temporary
  // name.
  if (auto s = fsync_dir(generation_dir); !s) return s;
  if (auto s = put_record(generation_dir, next); !s) return s;
  commit_step(step);
  return Unit{};
}

Status<> replace_warm_file(const std::string& generation_dir, std::string_view name, std::string_view bytes) {
  const std::string path = path_join(generation_dir, std::string(name));
  if (entry_type(path_join(generation_dir, kWarmRecordName)) == EntryType::Missing) {
    // No record to publish through: the file is replaced on its own, under
    // the temporary name its writers have always used.
    auto w = AtomicFileWriter::create(path, path + ".tmp");
    if (!w) return fail(std::move(w).error());
    if (auto s = w->write(bytes); !s) return s;
    if (auto s = w->finish(); !s) return s;
    return fsync_dir(generation_dir);
  }
  // Settling has to come before the new temporary file is created, because it removes temporaries
  // that the record does not list. It also moves pending files to their final names, where the
  // commit looks for kept files.
  if (auto s = settle_warm_files(generation_dir); !s) return s;
  const std::optional<WarmRecord> old = read_warm_record(generation_dir);
  auto w = AtomicFileWriter::create(path);
  if (!w) return fail(std::move(w).error());
  if (auto s = w->write(bytes); !s) return s;
  auto temp = w->finish_unpublished();
  if (!temp) return fail(std::move(temp).error());
  // The record holds bare names, so the directory is cut off: "/g/x.tmp.12.3" becomes
  // "x.tmp.12.3". Without a slash, rfind gives npos, npos + 1 wraps to 0 and the whole string
  // stays.
  const WarmFileToPut file{std::string(name), temp->substr(temp->rfind('/') + 1), bytes.size(),
                           warm_bytes_digest(bytes)};
  // These views point into `old`, which must outlive the commit call. The replaced name may be
  // among them; the commit skips it.
  std::vector<std::string_view> keep;
  if (old)
    for (const WarmRecordEntry& e : old->files) keep.push_back(e.name);
  bool published = false;
  Status<> s = commit_warm_files(generation_dir, old ? old->stamp : 0, std::span<const WarmFileToPut>(&file, 1), keep,
                                 published);
  // Once published, the record may still refer to the temporary file, so it is removed only when
  // the commit did not take effect.
  if (!published) (void)remove_file_no_follow(*temp);
  return s;
}

Status<> settle_warm_files(const std::string& generation_dir) {
  // Temporary names the record still needs; the sweep at the end spares them. Without a readable
  // record the list stays empty.
  std::vector<std::string> in_use;
  if (std::optional<WarmRecord> record = read_warm_record(generation_dir)) {
    bool renamed = false, pending = false;
    Status<> first_error = Unit{};
    for (WarmRecordEntry& e : record->files) {
      if (e.pending.empty()) continue;
      pending = true;
      const std::string from = path_join(generation_dir, e.pending);
      const std::string to = path_join(generation_dir, e.name);
      const std::optional<FileIdentity> st = file_identity(from);
      if (st && st->size == e.size && entry_type(to) != EntryType::Directory &&
          entry_type(to) != EntryType::Symlink) {
        if (::rename(from.c_str(), to.c_str()) != 0) {
          if (first_error) first_error = fail_msg("cannot rename " + from + " to " + to + ": " + errno_text(errno));
          in_use.push_back(e.pending);
          continue;
        }
        renamed = true;
      } else if (st) {
        in_use.push_back(e.pending);  // not what the record lists: left for the reader to refuse
        continue;
      }
      // Reached after a rename, and also when the temporary file has no identity, which is taken
      // to mean that an earlier run had already renamed it.
      e.pending.clear();
    }
    // Returns before the record is rewritten, so the pending names stay on disk for the next
    // attempt.
    if (!first_error) return first_error;
    if (renamed) {
      if (auto s = fsync_dir(generation_dir); !s) return s;
    }
    if (pending) {
      if (auto s = put_record(generation_dir, *record); !s) return s;
    }
  }
  // Listed after the record has been rewritten, so the sweep sees the directory as the steps above
  // left it.
  auto names = list_dir(generation_dir);
  if (!names) return fail(std::move(names).error());
  for (const std::string& name : *names) {
    if (!is_warm_temporary_name(name) || std::find(in_use.begin(), in_use.end(), name) != in_use.end()) continue;
    const std::string path = path_join(generation_dir, name);
    // Whatever stands there but a folder: a file, a link (never followed), a
    // FIFO or a socket.
    const EntryType type = entry_type(path);
    if (type == EntryType::Missing || type == EntryType::Directory) continue;
    if (auto s = remove_file_no_follow(path); !s) return s;
  }
  return Unit{};
}

}  // namespace tembic
