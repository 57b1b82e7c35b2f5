#include "ann/warm_record.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <utility>

#include <xxhash.h>

#include "ann/test_hooks.h"
#include "base/atomic_file.h"
#include "base/hex_text.h"
#include "base/guarded_thread.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/xxh3.h"

namespace tembic {

namespace {

constexpr std::string_view kHeadLine = "tembic warm set 1\n";
constexpr uint64_t kDigestChunk = uint64_t{1} << 20;

std::atomic<WarmCommitStepTestHook> g_commit_hook{nullptr};

void commit_step(int step) {
  if (auto hook = g_commit_hook.load()) hook(step);
}

// Exactly `digits` lower-case hex digits.
std::optional<unsigned __int128> parse_hex(std::string_view text, size_t digits) {
  if (text.size() != digits) return std::nullopt;
  unsigned __int128 v = 0;
  for (const char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return std::nullopt;
    v = v << 4 | static_cast<unsigned>(d);
  }
  return v;
}

std::optional<uint64_t> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at <= line.size()) {
    const size_t space = line.find(' ', at);
    const size_t end = space == std::string_view::npos ? line.size() : space;
    out.push_back(line.substr(at, end - at));
    if (space == std::string_view::npos) break;
    at = space + 1;
  }
  return out;
}

// The regular file at `path` (never a link), its size and identity.
std::optional<struct stat> regular_stat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

int64_t ns_of(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// Whether the temporary name ends in ".tmp.<digits>.<digits>".
bool unique_tmp_suffix(std::string_view rest) {
  if (!rest.starts_with(".tmp.")) return false;
  rest.remove_prefix(5);
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return false;
  auto digits = [](std::string_view s) { return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }); };
  return digits(rest.substr(0, dot)) && digits(rest.substr(dot + 1));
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
  return fsync_dir(dir);
}

std::optional<WarmRecord> read_record(const std::string& dir) {
  auto text = read_file_no_follow(path_join(dir, kWarmRecordName), kMaxWarmRecordBytes);
  if (!text) return std::nullopt;
  return parse_warm_record(*text);
}

// Where the listed file lies now: its temporary name while that holds a
// regular file of the listed size, else its own name under the same rule.
std::optional<std::string> listed_location(const std::string& dir, const WarmRecordEntry& e) {
  if (!e.pending.empty()) {
    const std::string temp = path_join(dir, e.pending);
    if (auto st = regular_stat(temp); st && static_cast<uint64_t>(st->st_size) == e.size) return temp;
  }
  const std::string own = path_join(dir, e.name);
  if (auto st = regular_stat(own); st && static_cast<uint64_t>(st->st_size) == e.size) return own;
  return std::nullopt;
}

}  // namespace

bool is_warm_file_name(std::string_view name) {
  return std::find(std::begin(kWarmFileNames), std::end(kWarmFileNames), name) != std::end(kWarmFileNames);
}

bool is_warm_temporary_name(std::string_view name) {
  if (name == "ann.model.json.tmp") return true;
  for (std::string_view base : kWarmFileNames)
    if (name.starts_with(base) && unique_tmp_suffix(name.substr(base.size()))) return true;
  const std::string_view record = kWarmRecordName;
  return name.starts_with(record) && unique_tmp_suffix(name.substr(record.size()));
}

const WarmRecordEntry* WarmRecord::find(std::string_view name) const {
  for (const WarmRecordEntry& e : files)
    if (e.name == name) return &e;
  return nullptr;
}

std::string warm_record_text(const WarmRecord& record) {
  std::string out(kHeadLine);
  out += "stamp " + hex64(record.stamp) + "\n";
  for (const WarmRecordEntry& e : record.files) {
    out += "file " + e.name + " " + std::to_string(e.size) + " " + hex128(e.digest);
    if (!e.pending.empty()) out += " " + e.pending;
    out += "\n";
  }
  out += "check " + hex64(xxh3_64(out)) + "\n";
  return out;
}

std::optional<WarmRecord> parse_warm_record(std::string_view text) {
  if (text.size() > kMaxWarmRecordBytes || !text.starts_with(kHeadLine) || !text.ends_with('\n')) return std::nullopt;
  // The check line is the last one and covers everything before it.
  const size_t last = text.rfind('\n', text.size() - 2);
  if (last == std::string_view::npos) return std::nullopt;
  const std::string_view check_line = text.substr(last + 1, text.size() - last - 2);
  if (!check_line.starts_with("check ")) return std::nullopt;
  const auto check = parse_hex(check_line.substr(6), 16);
  if (!check || static_cast<uint64_t>(*check) != xxh3_64(text.substr(0, last + 1))) return std::nullopt;

  WarmRecord record;
  std::string_view body = text.substr(kHeadLine.size(), last + 1 - kHeadLine.size());
  bool stamped = false;
  while (!body.empty()) {
    const size_t nl = body.find('\n');
    const std::string_view line = body.substr(0, nl);
    body.remove_prefix(nl + 1);
    const std::vector<std::string_view> f = split_spaces(line);
    if (!stamped) {
      if (f.size() != 2 || f[0] != "stamp") return std::nullopt;
      const auto stamp = parse_hex(f[1], 16);
      if (!stamp) return std::nullopt;
      record.stamp = static_cast<uint64_t>(*stamp);
      stamped = true;
      continue;
    }
    if ((f.size() != 4 && f.size() != 5) || f[0] != "file" || !is_warm_file_name(f[1]) || record.find(f[1]))
      return std::nullopt;
    WarmRecordEntry e;
    e.name = std::string(f[1]);
    const auto size = parse_decimal(f[2]);
    const auto digest = parse_hex(f[3], 32);
    if (!size || !digest) return std::nullopt;
    e.size = *size;
    e.digest = *digest;
    if (f.size() == 5) {
      if (!f[4].starts_with(f[1]) || !unique_tmp_suffix(f[4].substr(f[1].size()))) return std::nullopt;
      e.pending = std::string(f[4]);
    }
    record.files.push_back(std::move(e));
  }
  if (!stamped) return std::nullopt;
  return record;
}

namespace {

// Feeds the `size` bytes of `fd` to `state` straight from a mapping: copying
// every byte into a buffer first was most of the open of a large warmed
// generation. None when the file cannot be mapped.
std::optional<bool> hash_mapped(int fd, uint64_t size, XXH3_state_t* state) {
  void* p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return std::nullopt;
  (void)::madvise(p, static_cast<size_t>(size), MADV_SEQUENTIAL);
  const bool ok = XXH3_128bits_update(state, p, static_cast<size_t>(size)) == XXH_OK;
  ::munmap(p, static_cast<size_t>(size));
  return ok;
}

// The same through reads, for a file that cannot be mapped.
bool hash_read(int fd, uint64_t size, XXH3_state_t* state) {
  std::vector<uint8_t> buf(static_cast<size_t>(std::min(size, kDigestChunk)));
  for (uint64_t at = 0; at < size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - at));
    const ssize_t got = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    XXH3_128bits_update(state, buf.data(), static_cast<size_t>(got));
    at += static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace

std::optional<unsigned __int128> warm_file_digest(const std::string& path, uint64_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  XXH3_state_t* state = XXH3_createState();
  bool ok = state && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == size &&
            XXH3_128bits_reset(state) == XXH_OK;
  if (ok && size > 0) {
    const std::optional<bool> mapped = hash_mapped(fd, size, state);
    ok = mapped ? *mapped : hash_read(fd, size, state);
  }
  std::optional<unsigned __int128> out;
  if (ok && ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == size) {
    const XXH128_hash_t h = XXH3_128bits_digest(state);
    out = static_cast<unsigned __int128>(h.high64) << 64 | h.low64;
  }
  if (state) XXH3_freeState(state);
  ::close(fd);
  return out;
}

namespace {

// The record's identity and the bytes it was taken from (none when there is
// no readable record), from one read of the file.
std::pair<WarmRecordIdentity, std::optional<std::string>> read_record_bytes(const std::string& generation_dir) {
  WarmRecordIdentity id;
  const std::string path = path_join(generation_dir, kWarmRecordName);
  const std::optional<struct stat> st = regular_stat(path);
  if (!st || static_cast<uint64_t>(st->st_size) > kMaxWarmRecordBytes) return {id, std::nullopt};
  auto text = read_file_no_follow(path, kMaxWarmRecordBytes);
  if (!text) return {id, std::nullopt};
  id.present = true;
  id.device = st->st_dev;
  id.inode = st->st_ino;
  id.size = static_cast<uint64_t>(st->st_size);
  id.mtime_ns = ns_of(st->st_mtim);
  id.ctime_ns = ns_of(st->st_ctim);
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
      const std::optional<struct stat> st = f.own_type == EntryType::Regular ? regular_stat(own) : std::nullopt;
      f.own_size = st ? static_cast<uint64_t>(st->st_size) : 0;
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

void set_warm_commit_step_test_hook(WarmCommitStepTestHook hook) { g_commit_hook.store(hook); }

Status<> commit_warm_files(const std::string& generation_dir, uint64_t stamp, std::span<const WarmFileToPut> files,
                           std::span<const std::string_view> keep, bool& published) {
  const std::optional<WarmRecord> old = read_record(generation_dir);
  WarmRecord next;
  next.stamp = stamp;
  for (const WarmFileToPut& f : files) {
    if (!is_warm_file_name(f.name)) return fail_msg("not a warm file name: " + f.name);
    next.files.push_back({f.name, f.size, f.digest, f.temp_name});
  }
  for (std::string_view name : keep) {
    if (next.find(name)) continue;
    const std::string own = path_join(generation_dir, std::string(name));
    const std::optional<struct stat> st = regular_stat(own);
    if (!st) continue;
    const uint64_t size = static_cast<uint64_t>(st->st_size);
    const WarmRecordEntry* listed = old ? old->find(name) : nullptr;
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

  published = false;
  if (auto s = put_record(generation_dir, next); !s) {
    // A record renamed in before a later step failed publishes all the same.
    published = read_record(generation_dir) == next;
    if (!published) return s;
  }
  published = true;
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
  if (!first_error) return first_error;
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
  if (auto s = settle_warm_files(generation_dir); !s) return s;
  const std::optional<WarmRecord> old = read_record(generation_dir);
  auto w = AtomicFileWriter::create(path);
  if (!w) return fail(std::move(w).error());
  if (auto s = w->write(bytes); !s) return s;
  auto temp = w->finish_unpublished();
  if (!temp) return fail(std::move(temp).error());
  const WarmFileToPut file{std::string(name), temp->substr(temp->rfind('/') + 1), bytes.size(),
                           [&] {
                             const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
                             return static_cast<unsigned __int128>(h.high64) << 64 | h.low64;
                           }()};
  std::vector<std::string_view> keep;
  if (old)
    for (const WarmRecordEntry& e : old->files) keep.push_back(e.name);
  bool published = false;
  Status<> s = commit_warm_files(generation_dir, old ? old->stamp : 0, std::span<const WarmFileToPut>(&file, 1), keep,
                                 published);
  if (!published) (void)remove_file_no_follow(*temp);
  return s;
}

Status<> settle_warm_files(const std::string& generation_dir) {
  std::vector<std::string> in_use;
  if (std::optional<WarmRecord> record = read_record(generation_dir)) {
    bool renamed = false, pending = false;
    Status<> first_error = Unit{};
    for (WarmRecordEntry& e : record->files) {
      if (e.pending.empty()) continue;
      pending = true;
      const std::string from = path_join(generation_dir, e.pending);
      const std::string to = path_join(generation_dir, e.name);
      const std::optional<struct stat> st = regular_stat(from);
      if (st && static_cast<uint64_t>(st->st_size) == e.size && entry_type(to) != EntryType::Directory &&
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
      e.pending.clear();
    }
    if (!first_error) return first_error;
    if (renamed) {
      if (auto s = fsync_dir(generation_dir); !s) return s;
    }
    if (pending) {
      if (auto s = put_record(generation_dir, *record); !s) return s;
    }
  }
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
