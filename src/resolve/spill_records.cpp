// Spill record decoding and the whole-file side spill readers.
#include "resolve/spill_records.h"

#include <algorithm>
#include <cstring>

#include "base/byte_io.h"
#include "base/mapped_file.h"
#include "base/parallel.h"
#include "base/safe_fs.h"
#include "base/utf8.h"

namespace tembic {
namespace {

bool valid_utf8(std::string_view s) { return is_valid_utf8(s); }

// Used when a file ends cleanly on a record boundary but holds the wrong number of records; a
// record cut in the middle is reported as truncated before this check is reached.
std::string torn(const char* what, uint64_t got, uint64_t want) {
  return std::string(what) + " spill holds " + std::to_string(got) + " records, absorber wrote " +
         std::to_string(want) + " \xE2\x80\x94 torn scratch";
}

// Reads a u8- or u16-prefixed text; false when bytes are missing.
template <class Len>
bool read_text(ByteReader& r, std::string_view& out) {
  // `Len` sets the width of the length prefix, so a u8 text holds at most 255 bytes and a u16 text
  // 65,535. `out` owns nothing, which is why the decoders copy it into the strings of their
  // records.
  Len n;
  if (!r.read(n)) return false;
  return r.text(n, out);
}

}  // namespace

// Applies the same kind and mode limits as `decode_reference_records`, so a reference kept in
// memory resolves like one that went through the spill. Zero name and path ids are not rejected
// here.
ReferenceItem reference_item_of(const RefRow& row) {
  ReferenceItem it;
  it.source = row.owner;
  it.name_id = row.name_id;
  it.path_id = row.path_id;
  it.qualifier_id = row.second_text_id;
  it.span_start = row.pos1;
  it.span_end = row.pos2;
  // A kind of 3 stays 3 while 9 becomes `kRefReference`; on the next line a mode of 9 becomes 0.
  it.kind = row.kind > 3 ? uint8_t{kRefReference} : row.kind;
  it.mode = row.flag > 3 ? 0 : row.flag;
  it.alias_id = row.first_text_id;
  it.receiver_id = row.fourth_text_id;
  it.receiver_origin = row.tag;
  it.arguments = row.arguments;
  return it;
}

// Fields are packed without padding: the last one, two bytes at offset 39, ends exactly at 41. A
// single bad record fails the whole chunk, and the items decoded before it are dropped.
Result<std::vector<ReferenceItem>> decode_reference_records(std::span<const uint8_t> bytes) {
  const uint64_t k = bytes.size() / kRefRecordBytes;
  std::vector<ReferenceItem> items;
  items.reserve(k);
  for (uint64_t i = 0; i < k; ++i) {
    const uint8_t* p = bytes.data() + i * kRefRecordBytes;
    // Records start at multiples of 41 and some fields at offsets such as 30, so the values are
    // mostly unaligned. Copying the bytes avoids an unaligned load; they are taken in host byte
    // order.
    auto u32 = [&](size_t off) {
      uint32_t v;
      std::memcpy(&v, p + off, 4);
      return v;
    };
    ReferenceItem it;
    std::memcpy(&it.source, p, 8);
    it.name_id = u32(8);
    it.path_id = u32(12);
    it.qualifier_id = u32(16);
    it.span_start = u32(20);
    it.span_end = u32(24);
    it.kind = p[28] > 3 ? uint8_t{kRefReference} : p[28];
    it.mode = p[29] > 3 ? 0 : p[29];
    it.alias_id = u32(30);
    it.receiver_id = u32(34);
    it.receiver_origin = p[38];
    std::memcpy(&it.arguments, p + 39, 2);
    if (it.name_id == 0) return fail_msg("spill wrote a valid name id");
    if (it.path_id == 0) return fail_msg("spill wrote a valid path id");
    items.push_back(it);
  }
  return items;
}

// Reads until the bytes run out rather than `count` times, so surplus records show up as a count
// mismatch instead of being ignored.
Result<std::vector<RequestRecord>> decode_request_spill(std::span<const uint8_t> bytes, uint64_t count) {
  std::vector<RequestRecord> out;
  // The smallest record takes 19 bytes: 8 + 4 + 4 for the numbers, then 1 and 2 for the lengths of
  // two empty texts. Bounding the reservation this way keeps a wrong `count` from asking for far
  // more memory than the bytes could fill.
  out.reserve(std::min<uint64_t>(count, bytes.size() / 19 + 1));
  ByteReader r(bytes);
  while (!r.at_end()) {
    RequestRecord rec;
    std::string_view method, path;
    if (!r.u64(rec.node) || !r.u32(rec.first) || !r.u32(rec.second) || !read_text<uint8_t>(r, method)) {
      return fail_msg("request spill truncated");
    }
    if (!valid_utf8(method)) return fail_msg("request spill: non-utf8 method");
    if (!read_text<uint16_t>(r, path)) return fail_msg("request spill truncated");
    if (!valid_utf8(path)) return fail_msg("request spill: non-utf8 path");
    rec.method = method;
    rec.path = path;
    out.push_back(std::move(rec));
  }
  if (out.size() != count) return fail_msg(torn("request", out.size(), count));
  return out;
}

Result<std::vector<ArgumentRecord>> decode_arg_spill(std::span<const uint8_t> bytes, uint64_t count) {
  std::vector<ArgumentRecord> out;
  // Here the smallest record is 8 + 4 + 4 + 2 + 1 + 1 bytes of numbers plus length prefixes of 2
  // and 1, which makes 23.
  out.reserve(std::min<uint64_t>(count, bytes.size() / 23 + 1));
  ByteReader r(bytes);
  while (!r.at_end()) {
    ArgumentRecord a;
    uint8_t flag;
    std::string_view expr, keyword;
    if (!r.u64(a.caller) || !r.u32(a.span_start) || !r.u32(a.span_end) || !r.u16(a.position) || !r.u8(a.kind) ||
        !r.u8(flag) || !read_text<uint16_t>(r, expr)) {
      return fail_msg("arg spill truncated");
    }
    if (!valid_utf8(expr)) return fail_msg("arg spill: non-utf8 expression");
    if (!read_text<uint8_t>(r, keyword)) return fail_msg("arg spill truncated");
    if (!valid_utf8(keyword)) return fail_msg("arg spill: non-utf8 keyword");
    a.receiver = flag != 0;
    // An empty text leaves the field as a fresh record has it, so the spill does not tell an empty
    // expression or keyword from an absent one.
    if (!expr.empty()) a.expression = std::string(expr);
    if (!keyword.empty()) a.keyword = std::string(keyword);
    out.push_back(std::move(a));
  }
  if (out.size() != count) return fail_msg(torn("arg", out.size(), count));
  return out;
}

Result<std::vector<ParameterRecord>> decode_param_spill(std::span<const uint8_t> bytes, uint64_t count) {
  std::vector<ParameterRecord> out;
  // A record without names still takes 10 bytes, 8 for the node and 2 for the name count, and is
  // kept with an empty list.
  out.reserve(std::min<uint64_t>(count, bytes.size() / 10 + 1));
  ByteReader r(bytes);
  while (!r.at_end()) {
    ParameterRecord p;
    uint16_t n;
    if (!r.u64(p.node) || !r.u16(n)) return fail_msg("param spill truncated");
    // Every name needs at least its length byte, so the bytes left bound the list: a count of
    // 65,535 with 12 bytes left reserves 12 names.
    p.names.reserve(std::min<uint64_t>(n, r.remaining()));
    for (uint16_t i = 0; i < n; ++i) {
      std::string_view name;
      if (!read_text<uint8_t>(r, name)) return fail_msg("param spill truncated");
      if (!valid_utf8(name)) return fail_msg("param spill: non-utf8 name");
      p.names.emplace_back(name);
    }
    out.push_back(std::move(p));
  }
  if (out.size() != count) return fail_msg(torn("param", out.size(), count));
  return out;
}

Result<std::vector<ReturnRecord>> decode_ret_spill(std::span<const uint8_t> bytes, uint64_t count) {
  std::vector<ReturnRecord> out;
  // Two empty texts need 2 bytes, the least a record can take.
  out.reserve(std::min<uint64_t>(count, bytes.size() / 2 + 1));
  ByteReader r(bytes);
  while (!r.at_end()) {
    std::string_view name, type;
    if (!read_text<uint8_t>(r, name)) return fail_msg("ret spill truncated");
    if (!valid_utf8(name)) return fail_msg("ret spill: non-utf8 name");
    if (!read_text<uint8_t>(r, type)) return fail_msg("ret spill truncated");
    if (!valid_utf8(type)) return fail_msg("ret spill: non-utf8 type");
    out.push_back({std::string(name), std::string(type)});
  }
  if (out.size() != count) return fail_msg(torn("ret", out.size(), count));
  return out;
}

Result<std::vector<SigRow>> decode_sig_spill(std::span<const uint8_t> bytes, uint64_t count) {
  auto want = checked_mul(count, kSigRecordBytes);
  // Three records need exactly 228 bytes: 230 fails the remainder test, and 152 passes it but
  // fails the comparison. `checked_mul` keeps a huge count from wrapping round to a matching size.
  if (bytes.size() % kSigRecordBytes != 0 || !want || *want != bytes.size()) {
    return fail_msg("sig spill holds " + std::to_string(bytes.size()) + " bytes for " + std::to_string(count) +
                    " records of " + std::to_string(kSigRecordBytes) + " \xE2\x80\x94 torn scratch");
  }
  // Allocated only after the size check, so `count` is already known to match the bytes present.
  std::vector<SigRow> rows(count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* p = bytes.data() + i * kSigRecordBytes;
    std::memcpy(&rows[i].node, p, 8);
    std::memcpy(&rows[i].value, p + 8, 4);
    std::memcpy(rows[i].signature.data(), p + 12, 64);
  }
  return rows;
}

Result<std::vector<uint8_t>> consume_spill_file(const std::string& path) {
  auto mapped = MappedFile::open(path);
  if (!mapped) return fail(mapped.error());
  // Copied out of the mapping, so the result depends neither on the mapping nor on the file
  // removed next.
  std::vector<uint8_t> bytes(mapped->bytes().begin(), mapped->bytes().end());
  (void)remove_file_no_follow(path);
  return bytes;
}

void discard_spill_file(const std::string& path) { (void)remove_file_no_follow(path); }

// Decoding starts after the removal, so when the count check fails the file has normally gone and
// cannot be read again.
Result<std::vector<SigRow>> read_sig_spill(const std::string& path, uint64_t count) {
  auto bytes = consume_spill_file(path);
  if (!bytes) return fail(bytes.error());
  return decode_sig_spill(*bytes, count);
}

// Short lists take one stable sort. Longer ones are cut into runs that are sorted in parallel,
// then merged in rounds that double the run width until one run covers the list.
void sort_argument_records(std::vector<ArgumentRecord>& records) {
  auto less = [](const ArgumentRecord& a, const ArgumentRecord& b) {
    if (a.caller != b.caller) return a.caller < b.caller;
    if (a.span_start != b.span_start) return a.span_start < b.span_start;
    if (a.span_end != b.span_end) return a.span_end < b.span_end;
    return a.position < b.position;
  };
  constexpr size_t kRun = 2000;
  const size_t n = records.size();
  if (n <= kRun) {
    std::stable_sort(records.begin(), records.end(), less);
    return;
  }
  // Rounded up so that a short last run counts: 4500 records make three runs, of 2000, 2000 and
  // 500.
  const size_t runs = (n + kRun - 1) / kRun;
  par::parallel_for(size_t{0}, runs, [&](size_t i) {
    auto b = records.begin() + static_cast<ptrdiff_t>(i * kRun);
    auto e = records.begin() + static_cast<ptrdiff_t>(std::min(n, (i + 1) * kRun));
    std::stable_sort(b, e, less);
  });
  // Merging neighbouring runs keeps equal records in input order.
  for (size_t width = kRun; width < n; width *= 2) {
    // With 4500 records, width 2000 gives two pairs, of which the first merges 0 to 4000 and the
    // second has nothing to merge; width 4000 then merges 4000 with the last 500. Pairs of one
    // round cover separate ranges, but each round needs the previous one finished.
    const size_t pairs = (n + 2 * width - 1) / (2 * width);
    par::parallel_for(size_t{0}, pairs, [&](size_t i) {
      const size_t lo = i * 2 * width;
      const size_t mid = std::min(n, lo + width);
      const size_t hi = std::min(n, lo + 2 * width);
      // A last run without a right neighbour has `mid == hi` and is already in order.
      if (mid < hi) {
        std::inplace_merge(records.begin() + static_cast<ptrdiff_t>(lo), records.begin() + static_cast<ptrdiff_t>(mid),
                           records.begin() + static_cast<ptrdiff_t>(hi), less);
      }
    });
  }
}

// Several lists for one node stay in file order, because only the node is compared.
void sort_parameter_records(std::vector<ParameterRecord>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const ParameterRecord& a, const ParameterRecord& b) { return a.node < b.node; });
}

Status<> build_return_type_map(ShardedInterner& interner, std::span<const ReturnRecord> records, ReturnTypeMap& map) {
  for (const auto& r : records) {
    auto name = interner.intern_name(r.name);
    if (!name) return fail(name.error());
    auto type = interner.intern_name(r.type);
    if (!type) return fail(type.error());
    auto [it, inserted] = map.emplace(*name, *type);
    // Once a name is set to 0 it stays 0, whatever later records say: types A, B, A end as 0 and
    // not as A. An interning failure returns early and leaves the entries added so far in `map`.
    if (!inserted && it->second != *type) it->second = 0;
  }
  return Unit{};
}

}  // namespace tembic
