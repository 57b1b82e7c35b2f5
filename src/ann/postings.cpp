#include "ann/postings.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>

#include "base/buffered_writer.h"
#include "base/byte_io.h"
#include "base/guarded_thread.h"
#include "base/mapped_file.h"
#include "base/parallel.h"
#include "base/safe_fs.h"
#include "base/utf8.h"

namespace tembic {
namespace {

struct PostingsHeader {
  uint64_t stamp = 0;
  uint64_t table_len = 0;
  uint64_t doc_count = 0;
  double avg_doc_len = 0;
  uint64_t term_count = 0;
};

// The header fields of a file whose first bytes are `head`, when its magic
// and version are this reader's.
std::optional<PostingsHeader> parsed_header(std::span<const uint8_t> head) {
  if (head.size() < kPostingsHeaderSize || std::memcmp(head.data(), "TPST", 4) != 0) return std::nullopt;
  if (*read_le_at<uint32_t>(head, 4) != kPostingsVersion) return std::nullopt;
  PostingsHeader h;
  h.stamp = *read_le_at<uint64_t>(head, 8);
  h.table_len = *read_le_at<uint64_t>(head, 16);
  h.doc_count = *read_le_at<uint64_t>(head, 24);
  h.avg_doc_len = *read_le_at<double>(head, 32);
  h.term_count = *read_le_at<uint64_t>(head, 40);
  return h;
}

// The checks of a header that need neither the stamp nor the node count,
// for a file of `size` bytes: the document table lies inside the file, so
// it ends at kPostingsHeaderSize + table_len.
bool header_fits_size(const PostingsHeader& h, uint64_t size) {
  // Documents are the table's non-zero bytes; the entry count bounds the
  // reservations made for them by what the file could hold.
  return size >= kPostingsHeaderSize && h.table_len <= size - kPostingsHeaderSize && h.doc_count <= h.table_len &&
         h.term_count <= size / kMinTermEntrySize;
}

// The header of a file of `size` bytes whose first bytes are `head`, when it
// may describe a sound file for this generation.
std::optional<PostingsHeader> admitted_header(std::span<const uint8_t> head, uint64_t size, uint64_t stamp,
                                              uint64_t node_count) {
  std::optional<PostingsHeader> h = parsed_header(head);
  // A stale file is refused before anything else of it is read.
  if (!h || h->stamp != stamp) return std::nullopt;
  // One table byte per node id.
  if (h->table_len > node_count || !header_fits_size(*h, size)) return std::nullopt;
  if (size > postings_size_bound(h->table_len, h->term_count, node_count)) return std::nullopt;
  return h;
}

// Whether the document table agrees with the header's statistics: the
// document count is its number of non-zero bytes, and the average length,
// at the precision the search uses it, their mean (0 without documents).
bool table_matches(std::span<const uint8_t> table, const PostingsHeader& h) {
  uint64_t documents = 0, total = 0;
  for (uint8_t len : table) {
    documents += len != 0;
    total += len;
  }
  if (documents != h.doc_count) return false;
  const double mean = documents == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(documents);
  return static_cast<float>(h.avg_doc_len) == static_cast<float>(mean);
}

// One term entry as the file gives it.
struct TermEntry {
  std::string_view term;
  TermRange range;
};

bool next_entry(ByteReader& r, TermEntry& e) {
  uint16_t len = 0;
  return r.u16(len) && r.text(len, e.term) && r.u64(e.range.first) && r.u64(e.range.count);
}

// Whether a list's node ids ascend strictly and stay below `node_count`.
bool list_is_sound(std::span<const uint8_t> list, uint64_t node_count) {
  const uint64_t n = posting_record_count(list);
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t node = posting_record(list, i).node;
    if (node >= node_count || (i > 0 && node <= posting_record(list, i - 1).node)) return false;
  }
  return true;
}

// The entries of a file whose document table ends at `entries_at`, as
// read_postings judges them: each one whole, its term UTF-8, its records
// directly after the previous entry's (the first at record 0), at least one
// of them, and the data holding exactly the records they announce. That no
// entry announces more records than the generation has nodes is left to the
// caller (`max_count`), so these checks can run before the node count is known.
struct EntryIndex {
  std::vector<uint64_t> offsets;  // of each entry, in file order
  uint64_t data_at = 0;
  uint64_t max_count = 0;  // the most records one entry announces
  bool ascending = true;   // every term byte-greater than the one before
};

// The entry at `at`, which lies whole inside `bytes`.
TermEntry entry_at(std::span<const uint8_t> bytes, uint64_t at) {
  ByteReader r(bytes);
  TermEntry e;
  (void)r.seek(at);
  (void)next_entry(r, e);
  return e;
}

// The term of the entry at `at`, which lies whole inside `bytes`.
std::string_view term_at(std::span<const uint8_t> bytes, uint64_t at) {
  const uint16_t len = *read_le_at<uint16_t>(bytes, at);
  return {reinterpret_cast<const char*>(bytes.data() + at + 2), len};
}

// is_valid_utf8, with ASCII (nearly every term) settled without a call.
bool term_is_utf8(std::string_view term) {
  uint8_t any = 0;
  for (const char c : term) any |= static_cast<uint8_t>(c);
  return any < 0x80 || is_valid_utf8(term);
}

// Entries per task of the checks below.
constexpr uint64_t kEntriesPerTask = uint64_t{1} << 14;

std::optional<EntryIndex> index_entries(std::span<const uint8_t> bytes, uint64_t entries_at, uint64_t term_count) {
  // One pass finds where each entry lies and checks its range, so that a
  // damaged table (zeros, say) is refused at its first bad entry...
  EntryIndex out;
  uint64_t at = entries_at, records = 0;
  for (uint64_t i = 0; i < term_count; ++i) {
    if (at > bytes.size() || bytes.size() - at < kMinTermEntrySize) return std::nullopt;
    const uint64_t len = *read_le_at<uint16_t>(bytes, at);
    if (bytes.size() - at - kMinTermEntrySize < len) return std::nullopt;
    const uint64_t first = *read_le_at<uint64_t>(bytes, at + 2 + len);
    const uint64_t count = *read_le_at<uint64_t>(bytes, at + 10 + len);
    if (first != records || count == 0) return std::nullopt;
    const std::optional<uint64_t> next = checked_add(records, count);
    if (!next) return std::nullopt;
    records = *next;
    out.max_count = std::max(out.max_count, count);
    out.offsets.push_back(at);
    at += kMinTermEntrySize + len;
  }
  out.data_at = at;
  const std::optional<uint64_t> data_len = checked_mul(records, kPostingRecordSize);
  if (!data_len || *data_len != bytes.size() - out.data_at) return std::nullopt;
  // ... then the terms, each against the one before it, on the pool.
  std::atomic<bool> utf8 = true, ascending = true;
  const std::vector<uint64_t>& offsets = out.offsets;
  par::parallel_for(tbb::blocked_range<uint64_t>(0, term_count, kEntriesPerTask),
                    [&](const tbb::blocked_range<uint64_t>& range) {
                      bool ok = true, up = true;
                      std::string_view prev =
                          range.begin() == 0 ? std::string_view() : term_at(bytes, offsets[range.begin() - 1]);
                      for (uint64_t i = range.begin(); i < range.end() && ok; ++i) {
                        const std::string_view term = term_at(bytes, offsets[i]);
                        ok = term_is_utf8(term);
                        if (i > 0 && up && !(prev < term)) up = false;
                        prev = term;
                      }
                      if (!ok) utf8.store(false, std::memory_order_relaxed);
                      if (!up) ascending.store(false, std::memory_order_relaxed);
                    });
  if (!utf8.load()) return std::nullopt;
  out.ascending = ascending.load();
  return out;
}

// The entries of a file whose header is `h` and whose document table lies
// inside `bytes`, in term order, when the table agrees with the header and
// index_entries takes them; none otherwise. The writer gives the terms in
// ascending order; any other file is sorted here, equal terms kept in file
// order.
std::optional<EntryIndex> structure_of(std::span<const uint8_t> bytes, const PostingsHeader& h) {
  if (!table_matches(bytes.subspan(kPostingsHeaderSize, h.table_len), h)) return std::nullopt;
  std::optional<EntryIndex> index = index_entries(bytes, kPostingsHeaderSize + h.table_len, h.term_count);
  if (!index || index->ascending) return index;
  std::stable_sort(index->offsets.begin(), index->offsets.end(),
                   [&](uint64_t a, uint64_t b) { return term_at(bytes, a) < term_at(bytes, b); });
  index->ascending = true;
  return index;
}

// The file's structure as structure_of judged it, once it has been.
using CheckedStructure = std::optional<std::optional<EntryIndex>>;

}  // namespace

// The term directory of a mapped file: its entries' offsets in term order,
// made at the first lookup (or taken from a precheck that made them), and
// each list's verdict once it has been checked.
class PostingsDirectory {
 public:
  PostingsDirectory(SharedBytes file, PostingsHeader header, uint64_t node_count, CheckedStructure checked)
      : file_(std::move(file)), header_(header), node_count_(node_count), checked_(std::move(checked)) {}

  bool sound() const {
    std::call_once(made_, [this] { make(); });
    return sound_;
  }

  PostingsHit find(std::string_view term) const {
    if (!sound()) return {PostingsFound::Damaged, {}};
    const std::span<const uint8_t> bytes = file_.bytes();
    const auto less = [&](uint64_t at, std::string_view t) { return term_at(bytes, at) < t; };
    // The last entry of the term: a term given twice keeps its later range.
    auto it = std::lower_bound(entries_.begin(), entries_.end(), term, less);
    if (it == entries_.end() || term_at(bytes, *it) != term) return {PostingsFound::Absent, {}};
    while (std::next(it) != entries_.end() && term_at(bytes, *std::next(it)) == term) ++it;
    const TermRange range = entry_at(bytes, *it).range;
    const std::span<const uint8_t> list =
        data_.subspan(range.first * kPostingRecordSize, range.count * kPostingRecordSize);
    std::atomic<uint8_t>& verdict = verdicts_[static_cast<size_t>(it - entries_.begin())];
    uint8_t v = verdict.load(std::memory_order_relaxed);
    if (v == kUnchecked) {
      v = list_is_sound(list, node_count_) ? kSound : kBroken;
      verdict.store(v, std::memory_order_relaxed);
    }
    if (v == kBroken) return {PostingsFound::Damaged, {}};
    return {PostingsFound::List, list};
  }

 private:
  static constexpr uint8_t kUnchecked = 0, kSound = 1, kBroken = 2;

  void make() const {
    const std::span<const uint8_t> bytes = file_.bytes();
    // The table lies inside the bytes: checked at the open.
    std::optional<EntryIndex> index = checked_ ? std::move(*checked_) : structure_of(bytes, header_);
    checked_.reset();
    if (!index || index->max_count > node_count_) return;
    verdicts_ = std::make_unique<std::atomic<uint8_t>[]>(index->offsets.size());
    entries_ = std::move(index->offsets);
    data_ = bytes.subspan(index->data_at);
    sound_ = true;
  }

  SharedBytes file_;
  PostingsHeader header_;
  uint64_t node_count_ = 0;
  mutable std::once_flag made_;
  // Read and cleared once, under `made_`.
  mutable CheckedStructure checked_;
  // Written once, under `made_`.
  mutable bool sound_ = false;
  mutable std::vector<uint64_t> entries_;
  mutable std::span<const uint8_t> data_;
  // One per entry of `entries_`: whether its list has been checked, and how
  // it came out. Two threads checking one list at once agree.
  mutable std::unique_ptr<std::atomic<uint8_t>[]> verdicts_;
};

// The mapping of a postings file and the structure checks of it that need
// neither the stamp nor the node count, made on a thread of its own.
class PostingsPrecheck {
 public:
  std::string path;
  std::optional<SharedBytes> file;  // none when the file could not be mapped
  PostingsHeader header;
  // Set by the thread when it has ended: the structure it found.
  CheckedStructure structure;
  // Last, so that it is joined before the members it writes are destroyed.
  GuardedThread checking;

  // The structure, once the thread has ended; none when it could not run.
  CheckedStructure take() {
    if (checking.joinable() && !checking.join()) structure.reset();
    return std::move(structure);
  }
};

uint64_t postings_size_bound(uint64_t table_len, uint64_t term_count, uint64_t node_count) {
  using Wide = unsigned __int128;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const Wide per_entry = Wide{kMaxTermEntrySize} + Wide{kPostingRecordSize} * node_count;  // below 2^67
  // The entries alone pass 2^64 when this holds; otherwise their product fits.
  if (term_count != 0 && per_entry > kMax / term_count) return kMax;
  const Wide total = Wide{kPostingsHeaderSize} + table_len + Wide{term_count} * per_entry;
  return total > kMax ? kMax : static_cast<uint64_t>(total);
}

std::optional<Postings> read_postings(SharedBytes file, uint64_t stamp, uint64_t node_count) {
  const std::span<const uint8_t> bytes = file.bytes();
  const uint64_t size = bytes.size();
  const std::optional<PostingsHeader> h = admitted_header(bytes, size, stamp, node_count);
  if (!h) return std::nullopt;
  const uint64_t table_end = kPostingsHeaderSize + h->table_len;
  const std::span<const uint8_t> table = bytes.subspan(kPostingsHeaderSize, h->table_len);
  if (!table_matches(table, *h)) return std::nullopt;

  // First pass: the entries' structure alone, so that a damaged table is
  // refused before the term map is made for it.
  const std::optional<EntryIndex> index = index_entries(bytes, table_end, h->term_count);
  if (!index || index->max_count > node_count) return std::nullopt;
  const std::span<const uint8_t> data = bytes.subspan(index->data_at);

  // Second pass: every list checked, the terms mapped.
  Postings out;
  out.terms.reserve(h->term_count);
  for (const uint64_t at : index->offsets) {
    const TermEntry e = entry_at(bytes, at);
    const std::span<const uint8_t> list =
        data.subspan(e.range.first * kPostingRecordSize, e.range.count * kPostingRecordSize);
    if (!list_is_sound(list, node_count)) return std::nullopt;
    out.terms.insert_or_assign(std::string(e.term), e.range);
  }
  out.stamp = h->stamp;
  out.doc_count = h->doc_count;
  out.avg_doc_len = static_cast<float>(h->avg_doc_len);
  out.doc_lengths = table;
  out.records = data;
  out.file = std::move(file);
  return out;
}

std::optional<Postings> read_postings_file(const std::string& generation_dir, uint64_t stamp, uint64_t node_count) {
  return read_postings_path(path_join(generation_dir, "postings.bin"), stamp, node_count);
}

namespace {

// The postings file at `path`, mapped once its header is admitted (so a
// stale or oversized file is refused before it is mapped). The reader judges
// the header again on the mapping: the file may have changed since.
std::optional<SharedBytes> map_admitted_postings(const std::string& path, uint64_t stamp, uint64_t node_count) {
  auto head = read_file_head_no_follow(path, kPostingsHeaderSize);
  if (!head || !admitted_header(head->bytes, head->size, stamp, node_count)) return std::nullopt;
  auto file = MappedFile::open(path);
  if (!file) return std::nullopt;
  return SharedBytes::mapped(std::move(*file));
}

}  // namespace

std::optional<Postings> read_postings_path(const std::string& path, uint64_t stamp, uint64_t node_count) {
  auto bytes = map_admitted_postings(path, stamp, node_count);
  if (!bytes) return std::nullopt;
  return read_postings(std::move(*bytes), stamp, node_count);
}

namespace {

// open_postings, with the structure a precheck found when it has.
std::optional<Postings> open_mapped(SharedBytes file, uint64_t stamp, uint64_t node_count, CheckedStructure checked) {
  const std::span<const uint8_t> bytes = file.bytes();
  const std::optional<PostingsHeader> h = admitted_header(bytes, bytes.size(), stamp, node_count);
  if (!h) return std::nullopt;
  Postings out;
  out.stamp = h->stamp;
  out.doc_count = h->doc_count;
  out.avg_doc_len = static_cast<float>(h->avg_doc_len);
  out.doc_lengths = bytes.subspan(kPostingsHeaderSize, h->table_len);
  out.directory = std::make_shared<const PostingsDirectory>(file, *h, node_count, std::move(checked));
  out.file = std::move(file);
  return out;
}

}  // namespace

std::optional<Postings> open_postings_path(const std::string& path, uint64_t stamp, uint64_t node_count) {
  auto bytes = map_admitted_postings(path, stamp, node_count);
  if (!bytes) return std::nullopt;
  return open_postings(std::move(*bytes), stamp, node_count);
}

std::optional<Postings> open_postings(SharedBytes file, uint64_t stamp, uint64_t node_count) {
  return open_mapped(std::move(file), stamp, node_count, std::nullopt);
}

std::shared_ptr<PostingsPrecheck> start_postings_precheck(const std::string& path) {
  auto pre = std::make_shared<PostingsPrecheck>();
  pre->path = path;
  auto head = read_file_head_no_follow(path, kPostingsHeaderSize);
  if (!head) return pre;
  const std::optional<PostingsHeader> h = parsed_header(head->bytes);
  if (!h || !header_fits_size(*h, head->size)) return pre;
  auto mapped = MappedFile::open(path);
  if (!mapped) return pre;
  SharedBytes file = SharedBytes::mapped(std::move(*mapped));
  // The file may have changed since its head was read: judged on the mapping.
  const std::span<const uint8_t> bytes = file.bytes();
  const std::optional<PostingsHeader> now = parsed_header(bytes);
  if (!now || !header_fits_size(*now, bytes.size())) return pre;
  pre->file = std::move(file);
  pre->header = *now;
  try {
    PostingsPrecheck* p = pre.get();
    pre->checking = GuardedThread("postings check", [p] { p->structure = structure_of(p->file->bytes(), p->header); });
  } catch (const std::system_error&) {
    // No thread to be had: the first lookup makes the checks.
  }
  return pre;
}

std::optional<Postings> open_postings_path(const std::string& path, uint64_t stamp, uint64_t node_count,
                                           std::shared_ptr<PostingsPrecheck> precheck) {
  if (!precheck || precheck->path != path || !precheck->file) return open_postings_path(path, stamp, node_count);
  CheckedStructure checked = precheck->take();
  return open_mapped(*precheck->file, stamp, node_count, std::move(checked));
}

PostingsHit postings_find(const Postings& postings, std::string_view term) {
  if (postings.directory) return postings.directory->find(term);
  const std::optional<std::span<const uint8_t>> list = postings_lookup(postings, term);
  if (!list) return {PostingsFound::Absent, {}};
  return {PostingsFound::List, *list};
}

bool postings_structure_sound(const Postings& postings) {
  return !postings.directory || postings.directory->sound();
}

std::optional<std::span<const uint8_t>> postings_lookup(const Postings& postings, std::string_view term) {
  if (postings.directory) {
    const PostingsHit hit = postings.directory->find(term);
    if (hit.found != PostingsFound::List) return std::nullopt;
    return hit.list;
  }
  auto it = postings.terms.find(term);
  if (it == postings.terms.end()) return std::nullopt;
  const TermRange& range = it->second;
  const std::optional<uint64_t> begin = checked_mul(range.first, kPostingRecordSize);
  const std::optional<uint64_t> end_record = checked_add(range.first, range.count);
  const std::optional<uint64_t> end = end_record ? checked_mul(*end_record, kPostingRecordSize) : std::nullopt;
  if (!begin || !end || *end > postings.records.size()) return std::nullopt;
  return postings.records.subspan(*begin, *end - *begin);
}

PostingRecord posting_record(std::span<const uint8_t> list, uint64_t i) {
  const uint64_t at = i * kPostingRecordSize;
  return {read_le_at<uint32_t>(list, at).value_or(0), read_le_at<uint8_t>(list, at + 4).value_or(0)};
}

Status<> write_postings(const PostingsContent& p, uint64_t stamp, BufferedFileWriter& out) {
  ByteWriter head;
  head.bytes(std::string_view("TPST"));
  head.u32(kPostingsVersion);
  head.u64(stamp);
  head.u64(p.doc_lengths.size());
  head.u64(p.doc_count);
  head.put(p.avg_doc_len);
  head.u64(p.terms.size());
  if (auto s = out.write(head.buffer()); !s) return s;
  if (auto s = out.write(p.doc_lengths); !s) return s;
  for (size_t t = 0; t < p.terms.size(); ++t) {
    ByteWriter e;
    e.u16(static_cast<uint16_t>(p.terms[t].size()));
    e.bytes(p.terms[t]);
    e.u64(p.first[t]);
    e.u64(p.count[t]);
    if (auto s = out.write(e.buffer()); !s) return s;
  }
  return out.write(p.records);
}

}  // namespace tembic
