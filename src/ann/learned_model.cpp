/*
 * Maps a model file, checks it and hands out its tables. The file is a header, numeric sections,
 * the term, gram and word texts, and a checksum trailer. lay_out derives the section positions
 * from the header's counts, and both the full loader and the quick length test rely on it, so a
 * format change there reaches both. load_learned_model checks in a fixed order, each step making
 * the next one's reads valid: length, checksum, header, layout, offset tables, then the exact fit
 * of the texts. The larger tables become views over the mapping that the model keeps, while the
 * mean, components and text weights are copied.
 */
#include "ann/learned_model.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include "base/byte_io.h"
#include "base/mapped_file.h"
#include "base/xxh3.h"

namespace tembic {
namespace {

// The header fields the loader reads.
struct Header {
  uint32_t version = 0;
  uint32_t dim = 0;
  uint32_t term_count = 0;
  uint32_t gram_mode = 0;
  uint32_t token_component_count = 0;
  uint32_t text_component_count = 0;
  uint64_t gram_count = 0;
  uint64_t word_count = 0;
  double a = 0;
};

// Dereferences every read unchecked, so callers must first prove that the file is long enough; the
// last field ends at byte 56. Bytes 28 to 31 are skipped.
Header read_header(std::span<const uint8_t> bytes) {
  Header h;
  h.version = *read_le_at<uint32_t>(bytes, 4);
  h.dim = *read_le_at<uint32_t>(bytes, 8);
  h.term_count = *read_le_at<uint32_t>(bytes, 12);
  h.gram_mode = *read_le_at<uint32_t>(bytes, 16);
  h.token_component_count = *read_le_at<uint32_t>(bytes, 20);
  h.text_component_count = *read_le_at<uint32_t>(bytes, 24);
  h.gram_count = *read_le_at<uint64_t>(bytes, 32);
  h.word_count = *read_le_at<uint64_t>(bytes, 40);
  h.a = *read_le_at<double>(bytes, 48);
  return h;
}

std::string shortest_text(double v) {
  char buf[64];
  // Without a precision argument to_chars gives the shortest text that reads back as the same
  // double, well within 64 characters. It writes no terminator, hence the pointer pair below.
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// One section: where it starts and how many bytes it spans.
struct Span {
  uint64_t at = 0;
  uint64_t length = 0;
  // Cannot wrap for a span made by Layout::add, which has already checked this sum.
  uint64_t end() const { return at + length; }
};

// The sections laid end to end in 64-bit arithmetic: each `add` places a
// section of `count` elements of `width` bytes where the previous one ends.
// Once anything overflows, `ok` stays false.
class Layout {
 public:
  explicit Layout(uint64_t start) : end_(start) {}
  // An absent count stands for an overflow in the caller's own arithmetic and fails the layout
  // just as one in here does. A failed call returns an empty span at 0 and does not advance, so
  // spans mean nothing until ok() has been tested.
  Span add(std::optional<uint64_t> count, uint64_t width) {
    const std::optional<uint64_t> length = count ? checked_mul(*count, width) : std::nullopt;
    const std::optional<uint64_t> end = length ? checked_add(end_, *length) : std::nullopt;
    if (!end) {
      ok_ = false;
      return {};
    }
    const Span s{end_, *length};
    end_ = *end;
    return s;
  }
  bool ok() const { return ok_; }
  uint64_t end() const { return end_; }

 private:
  uint64_t end_;
  bool ok_ = true;
};

std::optional<uint64_t> mul(uint64_t a, uint64_t b) { return checked_mul(a, b); }
std::optional<uint64_t> plus_one(uint64_t a) { return checked_add(a, 1); }

// The section offsets of a header, 1 to 13 (10 and 13 empty when Hashed).
struct Sections {
  Span word_freqs, term_rows, gram_rows, mean, token_components, text_weights, text_components, padding;
  Span term_offsets, gram_offsets, word_offsets, term_order, gram_order;
};

// The order of the add calls is the order of the sections in the file, so moving one changes the
// format. `vocabulary` decides whether the two gram tables take up space.
std::optional<Sections> lay_out(const Header& h, bool vocabulary) {
  const uint64_t d = h.dim, t = h.term_count, x = h.gram_count, y = h.word_count;
  const uint64_t p = h.token_component_count, q = h.text_component_count;
  Layout l(kLearnedModelHeaderSize);
  Sections s;
  s.word_freqs = l.add(y, 8);
  s.term_rows = l.add(mul(t, d), 4);
  s.gram_rows = l.add(mul(x, d), 4);
  s.mean = l.add(d, 4);
  s.token_components = l.add(mul(p, d), 4);
  s.text_weights = l.add(q, 4);
  s.text_components = l.add(mul(q, d), 4);
  // Must come before the subtraction below: a failed section reads as position 0 and would give a
  // meaningless element count.
  if (!l.ok()) return std::nullopt;
  // The f32 sections fit, so their element count does too: it is the f32
  // bytes over 4.
  const uint64_t f32_values = (s.text_components.end() - s.term_rows.at) / 4;
  // One 4-byte filler after an odd number of f32 values brings the 8-byte tables back to a
  // multiple of 8 from the header's end. With dim 3, 3 terms, 1 gram row and no components there
  // are 9 + 3 + 3 = 15 values, so 4 bytes are added; with 2 terms there are 12 and none are.
  s.padding = l.add(f32_values % 2, 4);
  // One offset more than entries, so that entry e ends at offset e + 1 and the last offset is the
  // length of the whole text.
  s.term_offsets = l.add(plus_one(t), 8);
  // When Hashed, the empty span still sits at the current end. For gram_order this makes its end()
  // the end of all tables in both modes, which the callers use.
  s.gram_offsets = vocabulary ? l.add(plus_one(x), 8) : Span{l.end(), 0};
  s.word_offsets = l.add(plus_one(y), 8);
  s.term_order = l.add(t, 4);
  s.gram_order = vocabulary ? l.add(x, 4) : Span{l.end(), 0};
  if (!l.ok()) return std::nullopt;
  return s;
}

std::vector<float> copy_f32(std::span<const uint8_t> bytes, uint64_t at, uint64_t count) {
  std::vector<float> out(count);
  // An empty vector may have a null data pointer, which memcpy must not be given. The caller has
  // already shown that the range lies in the file.
  if (count) std::memcpy(out.data(), bytes.data() + at, count * 4);  // little-endian hosts only
  return out;
}

// `count` rows of `dim` f32 values each, from `at` on.
std::vector<std::vector<float>> copy_f32_rows(std::span<const uint8_t> bytes, uint64_t at, uint64_t count,
                                              uint64_t dim) {
  std::vector<std::vector<float>> rows;
  // The count comes from the file, but the loader gets here only after rows of non-zero width were
  // found to fit, which bounds this allocation by the file's size.
  rows.reserve(count);
  for (uint64_t r = 0; r < count; ++r) rows.push_back(copy_f32(bytes, at + r * dim * 4, dim));
  return rows;
}

// The first entry is 0 and no entry is smaller than the one before.
Status<> check_offsets(const ColumnBacking<uint64_t>& offsets) {
  // Equal neighbours are allowed and denote an empty text: 0, 3, 3, 7 passes, while 0, 5, 4 fails.
  // Once the last offset is known to match the text's length, this order puts every entry inside
  // the text.
  const std::span<const uint64_t> o = offsets.span();
  if (o.empty() || o[0] != 0) return fail_msg("offset table must start at 0");
  for (size_t i = 1; i < o.size(); ++i)
    if (o[i] < o[i - 1]) return fail_msg("term offsets not monotone");
  return Unit{};
}

// The length before the trailer that a model's header and the last entries
// of its offset tables give, when they can be read: none for a file that is
// no model of this version or whose sections do not fit it.
std::optional<uint64_t> announced_body(std::span<const uint8_t> bytes, uint64_t body) {
  if (std::memcmp(bytes.data(), kLearnedModelMagic, 4) != 0) return std::nullopt;
  const Header h = read_header(bytes);
  if (h.version != kLearnedModelVersion || h.gram_mode >= 2) return std::nullopt;
  const bool vocabulary = h.gram_mode == static_cast<uint32_t>(GramMode::Vocabulary);
  const std::optional<Sections> s = lay_out(h, vocabulary);
  // The tables must lie before the trailer before their last entries are read below.
  if (!s || s->gram_order.end() > body) return std::nullopt;
  std::optional<uint64_t> end = s->gram_order.end();
  // The texts follow the tables without gaps, so adding each table's last offset gives the end of
  // the body. Tables ending at 1000 with last offsets 40, 0 and 25 announce 1065.
  for (const Span& table : {s->term_offsets, s->gram_offsets, s->word_offsets}) {
    // Only the gram table of a hashed model is empty; reading 8 bytes before its end would pick up
    // bytes of the section in front.
    if (table.length == 0) continue;
    const std::optional<uint64_t> last = read_le_at<uint64_t>(bytes, table.end() - 8);
    // Once absent, `end` stays absent through the remaining tables.
    end = end && last ? checked_add(*end, *last) : std::nullopt;
  }
  return end;
}

// Moves a finished section view into its model field, or prefixes the error; on failure the field
// keeps its old value.
template <class T>
Status<> take_view(Result<ColumnBacking<T>> made, ColumnBacking<T>& into) {
  if (!made) return fail_msg("model section: " + made.error().message);
  into = std::move(*made);
  return Unit{};
}

}  // namespace

// Compares lengths only, without computing the checksum, so true does not mean that the contents
// are intact.
bool learned_model_length_fits(const std::string& path) {
  auto file = MappedFile::open(path);
  if (!file || file->size() < kLearnedModelHeaderSize + kLearnedModelTrailerSize) return false;
  const uint64_t body = file->size() - kLearnedModelTrailerSize;
  // An absent length compares unequal to every body, so an unreadable header gives false.
  return announced_body(file->bytes(), body) == body;
}

Result<LearnedModel> load_learned_model(const std::string& path) {
  auto file = MappedFile::open_staged(path);
  if (!file) return fail_msg("mapping " + path + ": " + file.error().reason);
  LearnedModel m;
  // The model takes over the mapping first, because `bytes` and the column views made below refer
  // to it.
  m.mapping = std::make_shared<const MappedFile>(std::move(*file));
  const std::span<const uint8_t> bytes = m.mapping->bytes();
  const uint64_t length = bytes.size();

  // Keeps the subtraction below from wrapping and makes the unchecked reads of header and trailer
  // valid.
  if (length < kLearnedModelHeaderSize + kLearnedModelTrailerSize) return fail_msg("model file too short");
  const uint64_t body = length - kLearnedModelTrailerSize;
  // Hashes everything before the trailer. Coming ahead of the header checks, it reports a damaged
  // file as such and not as some odd header value.
  const XXH128_hash_t digest = XXH3_128bits(bytes.data(), body);
  m.checksum_low = *read_le_at<uint64_t>(bytes, body);
  m.checksum_high = *read_le_at<uint64_t>(bytes, body + 8);
  if (digest.low64 != m.checksum_low || digest.high64 != m.checksum_high)
    return fail_msg("model checksum mismatch (torn or foreign ann.model.bin)");
  if (std::memcmp(bytes.data(), kLearnedModelMagic, 4) != 0) return fail_msg("bad model magic");
  const Header h = read_header(bytes);
  if (h.version != kLearnedModelVersion)
    return fail_msg("model version " + std::to_string(h.version) + " ≠ supported " +
                    std::to_string(kLearnedModelVersion));
  // The embedder weights words by a / (p + 0.5a), which for p = 0 needs a non-zero a, and counts
  // rows by dividing by dim. The finite test also turns away NaN.
  if (!std::isfinite(h.a) || !(h.a > 0) || h.dim == 0)
    return fail_msg("degenerate model header (dim " + std::to_string(h.dim) + ", a " + shortest_text(h.a) + ")");
  // Also makes the later cast to GramMode valid.
  if (h.gram_mode >= 2) return fail_msg("unknown gram mode " + std::to_string(h.gram_mode));
  const bool vocabulary = h.gram_mode == static_cast<uint32_t>(GramMode::Vocabulary);

  const std::optional<Sections> laid = lay_out(h, vocabulary);
  if (!laid) return fail_msg("model section size overflow");
  const Sections& s = *laid;
  const uint64_t tables_end = s.gram_order.end();  // the end of term_order when Hashed
  // From here on every laid-out span lies inside the body, so the padding loop and the copies
  // index `bytes` directly.
  if (tables_end > body) return fail_msg("model sections exceed the file");
  for (uint64_t i = 0; i < s.padding.length; ++i)
    if (bytes[s.padding.at + i] != 0) return fail_msg("nonzero section padding");

  const SharedMapping& mm = m.mapping;
  if (auto v = take_view(f64_column_section(mm, s.word_freqs.length), m.word_freqs); !v) return fail(v.error());
  if (auto v = take_view(u32_column_section(mm, s.term_rows.at, s.term_rows.length), m.term_rows); !v)
    return fail(v.error());
  if (auto v = take_view(u32_column_section(mm, s.gram_rows.at, s.gram_rows.length), m.gram_rows); !v)
    return fail(v.error());
  if (auto v = take_view(u64_column_section(mm, s.term_offsets.at, s.term_offsets.length), m.term_offsets); !v)
    return fail(v.error());
  // A hashed model keeps its gram offsets and order at their defaults; gram_table returns an empty
  // table for it.
  if (vocabulary) {
    if (auto v = take_view(u64_column_section(mm, s.gram_offsets.at, s.gram_offsets.length), m.gram_offsets); !v)
      return fail(v.error());
  }
  if (auto v = take_view(u64_column_section(mm, s.word_offsets.at, s.word_offsets.length), m.word_offsets); !v)
    return fail(v.error());
  if (auto v = take_view(u32_column_section(mm, s.term_order.at, s.term_order.length), m.term_order); !v)
    return fail(v.error());
  if (vocabulary) {
    if (auto v = take_view(u32_column_section(mm, s.gram_order.at, s.gram_order.length), m.gram_order); !v)
      return fail(v.error());
  }

  // The offset tables must pass before back() is used below, as the check also refuses empty ones.
  // The values in the order tables are not checked here; lookup_sorted_text tests each one it
  // meets.
  if (auto ok = check_offsets(m.term_offsets); !ok) return fail(ok.error());
  if (vocabulary) {
    if (auto ok = check_offsets(m.gram_offsets); !ok) return fail(ok.error());
  }
  if (auto ok = check_offsets(m.word_offsets); !ok) return fail(ok.error());
  const uint64_t term_len = m.term_offsets.span().back();
  const uint64_t gram_len = vocabulary ? m.gram_offsets.span().back() : 0;
  const uint64_t word_len = m.word_offsets.span().back();
  // The text lengths come from the file and have no upper bound yet, so each addition is checked.
  std::optional<uint64_t> end = checked_add(tables_end, term_len);
  if (end) end = checked_add(*end, gram_len);
  if (end) end = checked_add(*end, word_len);
  if (!end) return fail_msg("model section size overflow");
  // Demands equality, so surplus bytes are refused as well as missing ones. With the monotone
  // offsets this places every text entry inside the body.
  if (*end != body) return fail_msg("model sections do not tile the file");
  // These sums repeat the ones checked above and cannot wrap.
  m.term_text = {tables_end, term_len};
  m.gram_text = {tables_end + term_len, gram_len};
  m.word_text = {tables_end + term_len + gram_len, word_len};

  m.mean = copy_f32(bytes, s.mean.at, h.dim);
  m.token_components = copy_f32_rows(bytes, s.token_components.at, h.token_component_count, h.dim);
  m.text_weights = copy_f32(bytes, s.text_weights.at, h.text_component_count);
  m.text_components = copy_f32_rows(bytes, s.text_components.at, h.text_component_count, h.dim);
  m.dim = h.dim;
  m.gram_mode = static_cast<GramMode>(h.gram_mode);
  // The counts agree with the table lengths, since the sections were laid out from the same
  // header.
  m.term_count = h.term_count;
  m.gram_count = h.gram_count;
  m.word_count = h.word_count;
  m.a = h.a;
  return m;
}

}  // namespace tembic
