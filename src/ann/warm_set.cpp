#include "ann/warm_set.h"

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include "base/guarded_thread.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/xxh3.h"

namespace tembic {

namespace {

// Where the listed file lies now: its temporary name while that holds a
// regular file of the listed size, else its own name under the same rule.
std::optional<std::string> listed_location(const std::string& dir, const WarmRecordEntry& e) {
  if (!e.pending.empty()) {
    const std::string temp = path_join(dir, e.pending);
    if (auto id = file_identity(temp); id && id->size == e.size) return temp;
  }
  const std::string own = path_join(dir, e.name);
  if (auto id = file_identity(own); id && id->size == e.size) return own;
  return std::nullopt;
}

// The record's identity and the bytes it was taken from (none when there is
// no readable record), from one read of the file.
std::pair<WarmRecordIdentity, std::optional<std::string>> read_record_bytes(const std::string& generation_dir) {
  WarmRecordIdentity id;
  const std::string path = path_join(generation_dir, kWarmRecordName);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {id, std::nullopt};
  if (static_cast<uint64_t>(st.st_size) > kMaxWarmRecordBytes) return {id, std::nullopt};
  auto text = read_file_no_follow(path, kMaxWarmRecordBytes);
  if (!text) return {id, std::nullopt};
  id.file = file_identity_of(st);
  id.ctime_ns = timespec_ns(st.st_ctim);
  id.content = xxh3_64(*text);
  return {id, std::move(*text)};
}

}  // namespace

WarmRecordIdentity warm_record_identity(const std::string& generation_dir) {
  return read_record_bytes(generation_dir).first;
}

std::optional<std::string> WarmSet::path(std::string_view name) const {
  if (unrecorded) return path_join(generation_dir, std::string(name));
  for (const WarmFileVerdict& f : files)
    if (f.name == name) return f.path;
  return std::nullopt;
}

std::vector<std::string> WarmSet::status() const {
  std::vector<std::string> out;
  if (!record_status.empty()) out.push_back(record_status);
  for (const WarmFileVerdict& f : files)
    if (!f.path && !f.why.empty()) out.push_back(f.name + ": " + f.why);
  return out;
}

// One listed file as the first step of a warm set's opening found it: where
// it lies, and its digest once the thread taking it has ended.
struct ListedFile {
  std::optional<std::string> at;
  // Without a place: what lies at its own name instead.
  EntryType own_type = EntryType::Missing;
  uint64_t own_size = 0;
  uint64_t size = 0;
  std::optional<unsigned __int128> digest;
  GuardedThread digesting;
};

struct StartedWarmSet::State {
  WarmSet set;
  WarmCheck check = WarmCheck::SizeAndDigest;
  // One per file of the record, in its order; the threads write only their
  // own entry's digest.
  std::unique_ptr<ListedFile[]> files;
  size_t count = 0;
  // The warm files that lie in the directory under a name the record does
  // not list.
  std::vector<std::string> unlisted;
  // Waits for every digest; a thread that failed leaves its digest untaken.
  void join() {
    for (size_t i = 0; i < count; ++i)
      if (files[i].digesting.joinable() && !files[i].digesting.join()) files[i].digest.reset();
  }
  // Every digest, taken here where no thread could be started for it.
  void finish() {
    join();
    if (check != WarmCheck::SizeAndDigest) return;
    for (size_t i = 0; i < count; ++i)
      if (files[i].at && !files[i].digest) files[i].digest = warm_file_digest(*files[i].at, files[i].size);
  }
  ~State() { join(); }
};

StartedWarmSet::StartedWarmSet(std::unique_ptr<State> state) : state_(std::move(state)) {}
StartedWarmSet::StartedWarmSet(StartedWarmSet&&) noexcept = default;
StartedWarmSet& StartedWarmSet::operator=(StartedWarmSet&&) noexcept = default;
StartedWarmSet::~StartedWarmSet() = default;

std::optional<std::string> StartedWarmSet::located(std::string_view name) const {
  const WarmSet& set = state_->set;
  if (set.unrecorded) return path_join(set.generation_dir, std::string(name));
  if (!set.record) return std::nullopt;
  for (size_t i = 0; i < state_->count; ++i)
    if (set.record->files[i].name == name) return state_->files[i].at;
  return std::nullopt;
}

StartedWarmSet start_warm_set(const std::string& generation_dir, WarmCheck check) {
  auto state = std::make_unique<StartedWarmSet::State>();
  state->check = check;
  WarmSet& set = state->set;
  set.generation_dir = generation_dir;
  auto [identity, record_bytes] = read_record_bytes(generation_dir);
  set.identity = identity;
  const EntryType type = entry_type(path_join(generation_dir, kWarmRecordName));
  if (type == EntryType::Missing) {
    set.unrecorded = true;
    return StartedWarmSet(std::move(state));
  }
  if (record_bytes) set.record = parse_warm_record(*record_bytes);
  if (!set.record) return StartedWarmSet(std::move(state));
  const size_t n = set.record->files.size();
  state->files = std::make_unique<ListedFile[]>(n);
  state->count = n;
  for (size_t i = 0; i < n; ++i) {
    const WarmRecordEntry& e = set.record->files[i];
    ListedFile& f = state->files[i];
    f.at = listed_location(generation_dir, e);
    f.size = e.size;
    if (!f.at) {
      const std::string own = path_join(generation_dir, e.name);
      f.own_type = entry_type(own);
      const std::optional<FileIdentity> id = f.own_type == EntryType::Regular ? file_identity(own) : std::nullopt;
      f.own_size = id ? id->size : 0;
    }
    if (!f.at || check != WarmCheck::SizeAndDigest) continue;
    // The large files (postings, vector index, dense rows) take most of the
    // time: each is hashed beside the others.
    try {
      f.digesting = GuardedThread("warm digest", [&f] { f.digest = warm_file_digest(*f.at, f.size); });
    } catch (const std::system_error&) {
      // No thread to be had: finish_warm_set takes the digest itself.
    }
  }
  for (std::string_view name : kWarmFileNames)
    if (!set.record->find(name) && entry_type(path_join(generation_dir, std::string(name))) != EntryType::Missing)
      state->unlisted.emplace_back(name);
  return StartedWarmSet(std::move(state));
}

WarmSet open_warm_set(const std::string& generation_dir, uint64_t stamp, WarmCheck check) {
  return finish_warm_set(start_warm_set(generation_dir, check), stamp);
}

WarmSet finish_warm_set(StartedWarmSet started, uint64_t stamp) {
  StartedWarmSet::State& state = *started.state_;
  state.finish();
  WarmSet set = std::move(state.set);
  if (set.unrecorded) return set;
  if (!set.record) {
    set.record_status = std::string(kWarmRecordName) + ": not a warm record; the warm files are not used";
    return set;
  }
  const bool carried = set.record->stamp != stamp;
  for (size_t i = 0; i < set.record->files.size(); ++i) {
    const WarmRecordEntry& e = set.record->files[i];
    ListedFile& f = state.files[i];
    WarmFileVerdict v;
    v.name = e.name;
    std::optional<std::string> at = std::move(f.at);
    if (!at) {
      if (f.own_type == EntryType::Missing) {
        if (!carried) v.why = "missing";
      } else if (f.own_type != EntryType::Regular) {
        v.why = "not a regular file";
      } else {
        v.why = "size " + std::to_string(f.own_size) + " where the warm record lists " + std::to_string(e.size);
      }
    } else if (state.check == WarmCheck::SizeAndDigest && f.digest != e.digest) {
      v.why = "contents differ from the digest the warm record lists";
    } else {
      v.path = std::move(at);
    }
    set.files.push_back(std::move(v));
  }
  for (std::string& name : state.unlisted) set.files.push_back({std::move(name), std::nullopt, kUnlistedWarmFileText});
  return set;
}

}  // namespace tembic
