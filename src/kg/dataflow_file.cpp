#include "kg/dataflow_file.h"

#include <tbb/parallel_sort.h>

#include <string_view>
#include <tuple>
#include <unordered_map>

#include "base/atomic_file.h"
#include "base/byte_io.h"
#include "base/mapped_file.h"
#include "base/phase_trace.h"
#include "base/safe_fs.h"
#include "base/utf8.h"

namespace tembic {
namespace {

constexpr uint32_t kMagic = 0x4C464454;  // "TDFL"
constexpr uint32_t kNoExpression = 0xFFFFFFFF;
constexpr uint64_t kHeader = 16, kRow = 28;
constexpr const char* kPoolOverflow =
    "dataflow expression pool exceeds the u32 ceiling — file an issue; the corpus has more distinct argument "
    "expressions than the format's address space";

std::string_view expr_of(const DataflowRow& r) { return r.expression ? std::string_view(*r.expression) : ""; }

}  // namespace

bool dataflow_row_less(const DataflowRow& a, const DataflowRow& b) {
  auto key = [](const DataflowRow& r) {
    return std::tuple(r.caller, r.callee, r.site_start, r.site_end, r.arg_index, r.param_index, r.arg_kind);
  };
  auto ka = key(a), kb = key(b);
  if (ka != kb) return ka < kb;
  return expr_of(a) < expr_of(b);  // bytewise; a common prefix puts the shorter first
}

Result<std::vector<uint8_t>> encode_dataflow(std::span<const DataflowRow> rows) {
  if (rows.size() > 0xFFFFFFFFull) return fail_msg("dataflow row count exceeds the u32 ceiling");
  std::unordered_map<std::string_view, uint32_t> offsets;
  std::vector<uint32_t> row_offset(rows.size(), kNoExpression);
  std::string pool;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].expression) continue;
    std::string_view e = *rows[i].expression;
    // A longer text would not fit the u16 length and would read back cut.
    if (e.size() > 0xFFFF) return fail_msg("dataflow expression longer than 65535 bytes");
    auto [it, added] = offsets.emplace(e, 0);
    if (added) {
      // The offset 0xFFFFFFFF means "no expression", so no text may start there.
      if (pool.size() + e.size() > 0xFFFFFFFFull || pool.size() == kNoExpression) return fail_msg(kPoolOverflow);
      it->second = static_cast<uint32_t>(pool.size());
      pool.append(e);
    }
    row_offset[i] = it->second;
  }
  ByteWriter w;
  w.reserve(kHeader + kRow * rows.size() + pool.size());
  w.u32(kMagic);
  w.u32(1);
  w.u32(static_cast<uint32_t>(rows.size()));
  w.u32(static_cast<uint32_t>(pool.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    const DataflowRow& r = rows[i];
    w.u32(r.caller);
    w.u32(r.callee);
    w.u32(r.site_start);
    w.u32(r.site_end);
    w.u16(r.arg_index);
    w.u16(r.param_index);
    w.u8(r.arg_kind);
    w.u8(0);
    w.u32(row_offset[i]);
    w.u16(r.expression ? static_cast<uint16_t>(r.expression->size()) : 0);
  }
  w.bytes(pool);
  return w.take();
}

Status<> save_dataflow(const std::string& gen_dir, std::vector<DataflowRow> rows) {
  phase_trace("dataflow: sort start");
  tbb::parallel_sort(rows.begin(), rows.end(), dataflow_row_less);
  phase_trace("dataflow: encode start");
  auto image = encode_dataflow(rows);
  if (!image) return fail(std::move(image).error());
  const std::string path = path_join(gen_dir, "dataflow.bin");
  auto f = AtomicFileWriter::create(path, path + ".tmp");
  if (!f) return fail(std::move(f).error());
  if (auto r = f->write(*image); !r) return r;
  if (auto r = f->finish(); !r) return r;
  phase_trace("dataflow: saved");
  return Unit{};
}

std::optional<std::vector<DataflowRow>> decode_dataflow(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  uint32_t magic, version, n, p;
  if (!r.u32(magic) || !r.u32(version) || !r.u32(n) || !r.u32(p)) return std::nullopt;
  if (magic != kMagic || version != 1) return std::nullopt;
  if (bytes.size() != kHeader + kRow * uint64_t{n} + p) return std::nullopt;
  const std::span<const uint8_t> pool = bytes.subspan(kHeader + kRow * uint64_t{n});
  std::vector<DataflowRow> rows(n);
  for (DataflowRow& row : rows) {
    uint8_t zero = 0;
    uint32_t off = 0;
    uint16_t len = 0;
    r.u32(row.caller);
    r.u32(row.callee);
    r.u32(row.site_start);
    r.u32(row.site_end);
    r.u16(row.arg_index);
    r.u16(row.param_index);
    r.u8(row.arg_kind);
    r.u8(zero);
    r.u32(off);
    r.u16(len);
    if (off == kNoExpression) continue;
    if (!range_fits(off, len, pool.size())) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(pool.data()) + off, len);
    if (!is_valid_utf8(text)) return std::nullopt;
    row.expression = std::string(text);
  }
  return rows;
}

std::optional<std::vector<DataflowRow>> read_dataflow(const std::string& gen_dir) {
  auto m = MappedFile::open(path_join(gen_dir, "dataflow.bin"));
  if (!m) return std::nullopt;
  return decode_dataflow(m->bytes());
}

}  // namespace tembic
