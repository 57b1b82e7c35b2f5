// The lexical postings of a generation ("postings.bin"), read by the BM25
// and name channels. The file comes from outside the module, possibly from a
// cloned repository, so its structure is checked against the generation
// before any of it is used; a file that fails any check is simply not used.
// Two readers: read_postings checks the whole file and maps every term at
// once; open_postings, the search's, checks only the header at the open and
// each part of the rest before the first lookup that uses it.
//
// Layout (little-endian): "TPST", u32 version 2, u64 generation stamp, u64 B
// (document table length), u64 document count, f64 average document length,
// u64 T (term entries); then B bytes of document table (one per node id, the
// node's document length, 0 for no document); then T term entries (u16 L, L
// bytes of UTF-8 term, u64 first record, u64 record count); then the postings
// data, 5-byte records (u32 node id, u8 term frequency) up to the end.
//
// What a sound file also satisfies, for a generation of N nodes: B <= N; the
// document count is the number of non-zero table bytes and the average
// document length (as a 32-bit float) their mean, 0 without documents; each
// entry's records directly follow the previous entry's (the first at record
// 0), each entry has from 1 to N records, and the data holds exactly the
// records the entries announce; within an entry the node ids ascend strictly
// and lie below N.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/seeded_hash.h"
#include "segment/shared_bytes.h"

namespace tembic {

class BufferedFileWriter;

inline constexpr uint64_t kPostingsHeaderSize = 48;
inline constexpr uint32_t kPostingsVersion = 2;
// The smallest term entry: a length, no term bytes, first and count.
inline constexpr uint64_t kMinTermEntrySize = 18;
// The largest: a term of 65,535 bytes.
inline constexpr uint64_t kMaxTermEntrySize = kMinTermEntrySize + 0xFFFF;
inline constexpr uint64_t kPostingRecordSize = 5;

// A term's records: records first to first + count - 1 of the postings data.
struct TermRange {
  uint64_t first = 0;
  uint64_t count = 0;
  bool operator==(const TermRange&) const = default;
};

class PostingsDirectory;

// Decoded postings, immutable once read. The two tables are views of the
// file's bytes (a mapping, or one buffer), which `file` keeps alive.
struct Postings {
  uint64_t stamp = 0;
  uint64_t doc_count = 0;
  float avg_doc_len = 0;  // the file's f64, rounded
  std::span<const uint8_t> doc_lengths;  // indexed by node id
  // Term texts come from outside input: keyed with the per-process seed.
  std::unordered_map<std::string, TermRange, SeededTextHash, std::equal_to<>> terms;
  std::span<const uint8_t> records;
  SharedBytes file;
  // Set by open_postings_path: the terms are found in the file's entries at
  // lookup (`terms` and `records` stay empty; lookups give views of the
  // file), and each list is checked when it is looked up. The statistics
  // are the header's until the first lookup has checked them. Shared by
  // every copy.
  std::shared_ptr<const PostingsDirectory> directory;
};

// The largest "postings.bin" a header announcing a document table of
// `table_len` bytes and `term_count` entries can be for a generation of
// `node_count` nodes: every entry at its longest, listing every node.
// Saturates at the largest u64.
uint64_t postings_size_bound(uint64_t table_len, uint64_t term_count, uint64_t node_count);

// Decodes "postings.bin" for a generation of `node_count` nodes whose stamp
// is `stamp`. None when the bytes fail any check: size, magic, version,
// another stamp, a term count above length / 18, a length above
// postings_size_bound, a table or entry outside the bytes, a term that is not
// UTF-8, or any rule of the sound file above. A term given twice keeps its
// later range. The result's views share `bytes`.
std::optional<Postings> read_postings(SharedBytes bytes, uint64_t stamp, uint64_t node_count);

// read_postings of "postings.bin" in `generation_dir`, mapped. Its header is
// judged first, so a file that is stale, or longer than its header allows,
// is refused before it is mapped. None as well when the file is missing, a
// link, not a regular file or unreadable.
std::optional<Postings> read_postings_file(const std::string& generation_dir, uint64_t stamp, uint64_t node_count);
// The same for the postings file at `path`.
std::optional<Postings> read_postings_path(const std::string& path, uint64_t stamp, uint64_t node_count);

// "postings.bin" of `bytes` as read_postings judges it, with only the
// header's checks and the document table's place made now; nothing else of
// the bytes is read. The rest of read_postings's checks (the entries, their
// terms, the records they announce and the header's statistics against the
// table) run at the first lookup, once for all copies, on the thread that
// makes it (any other waits for it); a list's own order and node ids are
// checked when it is first looked up. None when the header or the table's
// place fails. The result's views share `bytes`.
std::optional<Postings> open_postings(SharedBytes bytes, uint64_t stamp, uint64_t node_count);
// open_postings of the file at `path`, mapped; refused by its header before
// it is mapped, as read_postings_path does. None as well when it is missing,
// a link, not a regular file or unreadable.
std::optional<Postings> open_postings_path(const std::string& path, uint64_t stamp, uint64_t node_count);

// The checks of the postings file at `path` that need neither the
// generation's stamp nor its node count (the header's own fields, the
// document table against its statistics, every entry, their terms and the
// records they announce), started on a thread of their own so that they run
// while a search loads the generation's graph. The file is mapped now; a
// link, a special file or one whose header cannot hold is not.
class PostingsPrecheck;
std::shared_ptr<PostingsPrecheck> start_postings_precheck(const std::string& path);
// open_postings_path, which for the path `precheck` was started for opens
// the file it mapped, waits for its thread and takes the checks it made, so
// that the first lookup makes only those that need the generation. The
// precheck's thread has ended when this returns.
std::optional<Postings> open_postings_path(const std::string& path, uint64_t stamp, uint64_t node_count,
                                           std::shared_ptr<PostingsPrecheck> precheck);

// What a lookup finds for a term.
enum class PostingsFound : uint8_t {
  Absent,   // no entry names the term
  List,     // `list` holds its records
  Damaged,  // the file fails a check of read_postings, or the term's list does
};
struct PostingsHit {
  PostingsFound found = PostingsFound::Absent;
  std::span<const uint8_t> list;
};

// The records of `term`. With a directory (open_postings_path): Damaged when
// the file fails any check read_postings makes (decided at the first lookup)
// or the list's node ids do not ascend strictly below the node count; a term
// given twice finds its later entry. Without one, as postings_lookup, which
// never gives Damaged.
PostingsHit postings_find(const Postings& postings, std::string_view term);

// Whether the file passes every check read_postings makes of it but those of
// the lists: decided at the first call (or lookup) with a directory; always
// true without one.
bool postings_structure_sound(const Postings& postings);

// The records of `term`: bytes 5 x first to 5 x (first + count) of the
// postings data. None when the term is absent, or when that range overflows
// or does not lie inside the data (which a file that was read never has),
// and, with a directory, when postings_find finds it damaged.
std::optional<std::span<const uint8_t>> postings_lookup(const Postings& postings, std::string_view term);

// One 5-byte record of a posting list.
struct PostingRecord {
  uint32_t node = 0;
  uint8_t tf = 0;  // term frequency, capped at 255 by the producer
};

// The number of whole records in a list that postings_lookup returned.
inline uint64_t posting_record_count(std::span<const uint8_t> list) { return list.size() / kPostingRecordSize; }

// Record `i` (below posting_record_count) of such a list.
PostingRecord posting_record(std::span<const uint8_t> list, uint64_t i);

// Postings to be written: node n's document length at doc_lengths[n] (0 for
// no document), the terms in ascending byte order, term i's records at
// [first[i], first[i] + count[i]) of `records` (5 bytes each), the terms'
// ranges tiling the records in term order.
struct PostingsContent {
  std::vector<uint8_t> doc_lengths;
  uint64_t doc_count = 0;
  double avg_doc_len = 0;  // the mean of the nonzero document lengths
  std::vector<std::string> terms;
  std::vector<uint64_t> first;
  std::vector<uint64_t> count;
  std::vector<uint8_t> records;
};

// The bytes of "postings.bin" for `p` and generation stamp `stamp`, written
// to `out` (header, document table, term entries, records).
Status<> write_postings(const PostingsContent& p, uint64_t stamp, BufferedFileWriter& out);

}  // namespace tembic
