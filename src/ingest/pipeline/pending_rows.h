// PendingRows: the link inputs that product application makes for a file
// (references, call arguments, Python parameter lists, file-level text
// pairs, signatures, request sites), with node ids of the writer they were
// made with. They follow their writer through merges with ids moved by the
// merge base, and end either in memory or as records of six spill files that
// the link stage reads back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tembic {

struct RefRow {
  uint64_t owner = 0;
  uint32_t pos1 = 0, pos2 = 0;
  uint32_t second_text_id = 0;
  uint32_t fourth_text_id = 0;
  uint32_t first_text_id = 0;
  uint32_t path_id = 0;
  uint32_t name_id = 0;
  uint8_t tag = 0xFF;
  uint8_t kind = 0;
  uint8_t flag = 0;
  uint16_t arguments = 0xFFFF;  // arguments at a call; 0xFFFF = not known
  friend bool operator==(const RefRow&, const RefRow&) = default;
};

struct ArgRow {
  std::optional<std::string> expression;
  std::optional<std::string> keyword;
  uint64_t owner = 0;
  uint32_t pos1 = 0, pos2 = 0;
  uint16_t value = 0;
  uint8_t kind = 0;
  uint8_t flag = 0;
  friend bool operator==(const ArgRow&, const ArgRow&) = default;
};

struct ParamRow {
  std::vector<std::string> names;
  uint64_t node = 0;
  friend bool operator==(const ParamRow&, const ParamRow&) = default;
};

struct RetRow {
  std::string first;
  std::string second;
  friend bool operator==(const RetRow&, const RetRow&) = default;
};

struct SigRow {
  std::array<uint8_t, 64> signature{};
  uint64_t node = 0;
  uint32_t value = 0;
  friend bool operator==(const SigRow&, const SigRow&) = default;
};

// A request site as the build carries it to the link (named apart from the
// reference walk's RequestRow, which it is made from).
struct RequestSiteRow {
  std::string method;
  std::string target;
  uint64_t node = 0;
  uint32_t pos1 = 0, pos2 = 0;
  friend bool operator==(const RequestSiteRow&, const RequestSiteRow&) = default;
};

struct PendingRows {
  std::vector<RefRow> refs;
  std::vector<ArgRow> args;
  std::vector<ParamRow> params;
  std::vector<RetRow> rets;
  std::vector<SigRow> sigs;
  std::vector<RequestSiteRow> reqs;
  friend bool operator==(const PendingRows&, const PendingRows&) = default;
};

// The in-memory sink: appends `rows` to `into` with node ids moved by `base`
// (rets carry none and are copied as they are).
void append_pending_rows(PendingRows& into, PendingRows&& rows, uint64_t base);

// One spill file: a buffered writer (8 KiB) and the records written to it.
class SpillWriter {
 public:
  SpillWriter(const SpillWriter&) = delete;
  SpillWriter& operator=(const SpillWriter&) = delete;
  SpillWriter(SpillWriter&& o) noexcept;
  SpillWriter& operator=(SpillWriter&& o) noexcept;
  ~SpillWriter();

  // Creates or truncates `path`.
  static Result<SpillWriter> create(const std::string& path);

  const std::string& path() const { return path_; }
  uint64_t records() const { return records_; }
  // Kind-2 and kind-3 references of the refs spill, kept in memory as well.
  std::vector<RefRow>& side_list() { return side_; }

  void put(const void* bytes, size_t n);
  template <class T>
  void put_le(T v) {
    put(&v, sizeof v);  // little-endian hosts only
  }
  void count_record() { ++records_; }
  // Writes out the buffer; the first write error sticks and is returned by
  // every later call.
  Status<> flush();
  // The first write error met so far, without flushing.
  Status<> status() const { return error_ ? Status<>(fail(*error_)) : Status<>(Unit{}); }
  // Flushes and closes the file.
  Status<> close();

 private:
  SpillWriter() = default;
  int fd_ = -1;
  std::string path_;
  std::vector<uint8_t> buf_;
  uint64_t records_ = 0;
  std::optional<Error> error_;
  std::vector<RefRow> side_;
};

// The six spills of a stream: refs (the main spill path) and its companions,
// named by replacing the main path's extension with "args", "params",
// "rets", "sigs" and "reqs" (".refs.spill" gives ".refs.args" and so on).
struct SpillSet {
  std::vector<SpillWriter> writers;  // refs, args, params, rets, sigs, reqs

  static Result<SpillSet> create(const std::string& main_spill_path);
  SpillWriter& refs() { return writers[0]; }
};

// The companion path of `path` for `extension`: the text after the last "."
// of the final component replaced (when that "." is not its first
// character), else "." and the extension appended.
std::string spill_companion_path(const std::string& path, const std::string& extension);

// Writes `rows` as spill records with node ids moved by `base`, kind by kind
// in the order refs, args, params, rets, sigs, reqs. Texts longer than their
// length field are cut at a character boundary, so records never lose their
// boundaries. Returns the first write error; the rows are consumed.
Status<> write_pending_rows(SpillSet& sink, PendingRows&& rows, uint64_t base);

}  // namespace tembic
