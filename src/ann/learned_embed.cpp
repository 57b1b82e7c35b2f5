/*
 * Embeds a text by table lookups and vector arithmetic over a loaded model. learned_embed splits
 * the text into words, has word_vector fill one reused buffer per word, cleans and normalises that
 * buffer and adds it, weighted, to the output, which then goes through the text-level cleaning.
 * The table functions wrap the model's arrays as views without copying, so a view must not outlive
 * its model, and lookup_sorted_text bisects them for terms, grams and words alike.
 */
#include "ann/learned_embed.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ann/encoder/wordpiece_tokenizer.h"
#include "ann/token_hash.h"
#include "base/identifier_tokens.h"

namespace tembic {
namespace {

uint64_t fnv1a(std::string_view bytes) {
  uint64_t h = kFnvOffsetBasis;
  // The cast stops bytes from 0x80 up being sign-extended where char is signed, which would change
  // the hash and so pick another gram row.
  for (const char c : bytes) h = (h ^ static_cast<uint8_t>(c)) * kFnvPrime;
  return h;
}

// Adds row `r` of a T × D (or X × D) f32 section to `v` when the whole row
// lies inside it; copies instead when `assign`. False when it does not.
bool take_row(const ColumnBacking<uint32_t>& rows, uint64_t r, uint64_t dim, std::span<float> v, bool assign) {
  // Dividing avoids the overflow that r * dim could have, but needs dim > 0, which learned_embed
  // ensures. With 10 values and dim 4 only rows 0 and 1 exist; the last 2 values belong to no row.
  if (r >= rows.size() / dim) return false;
  const uint32_t* row = rows.span().data() + r * dim;
  for (uint64_t i = 0; i < dim; ++i) {
    float x;
    // The section is typed as 32-bit integers; memcpy takes the float's bits without breaking the
    // aliasing rules.
    std::memcpy(&x, row + i, 4);
    v[i] = assign ? x : v[i] + x;
  }
  return true;
}

// The vector of one word before its cleaning: its term row, or the sum of
// its n-grams' rows.
void word_vector(const LearnedModel& m, const std::string& word, std::span<float> v) {
  // A failed take_row leaves `v` untouched, so a term whose row lies outside the section falls
  // through to its n-grams. The clearing below matters because `v` still holds the previous word.
  if (const auto e = lookup_sorted_text(term_table(m), word); e && take_row(m.term_rows, *e, m.dim, v, true)) return;
  std::fill(v.begin(), v.end(), 0.0f);
  // Guards the modulo below against a zero divisor; an empty vocabulary needs no such test, as its
  // lookups find nothing.
  if (m.gram_mode == GramMode::Hashed && m.gram_count == 0) return;
  const SortedTextTable grams = gram_table(m);
  for (const std::string& g : word_char_ngrams(word)) {
    std::optional<uint64_t> row;
    if (m.gram_mode == GramMode::Hashed) {
      row = fnv1a(g) % m.gram_count;
    } else {
      row = lookup_sorted_text(grams, g);
    }
    if (row) take_row(m.gram_rows, *row, m.dim, v, false);
  }
}

// Sum of a[i] × b[i] for i < n, accumulated in f64 in index order.
double dot_f64(const float* a, const float* b, uint64_t n) {
  double s = 0;
  for (uint64_t i = 0; i < n; ++i) s += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return s;
}

// Multiplies `v` by (f32)(1 / √s) when s > 0 and √s is finite and says so.
bool normalize(std::span<float> v) {
  const double s = dot_f64(v.data(), v.data(), v.size());
  const double root = std::sqrt(s);
  // Written as !(s > 0) so that NaN fails too. On false `v` is unchanged, and the caller must drop
  // or clear it.
  if (!(s > 0) || !std::isfinite(root)) return false;
  const auto scale = static_cast<float>(1.0 / root);
  for (float& x : v) x *= scale;
  return true;
}

}  // namespace

ModelIdentity learned_static_identity(uint64_t dim) { return {"learned-static", "l2", dim, 1, true}; }

ModelIdentity lexical_hash_identity(uint64_t dim) { return {"lexical-hash", "l2", dim, 2, false}; }

bool dense_identity_eq(const ModelIdentity& a, const ModelIdentity& b) {
  return a.model_id == b.model_id && a.normalization == b.normalization && a.dim == b.dim &&
         a.version == b.version && a.learned == b.learned;
}

SortedTextTable term_table(const LearnedModel& m) {
  return {m.term_count, m.term_offsets.span(), m.term_order.span(), m.text_bytes(m.term_text)};
}

SortedTextTable gram_table(const LearnedModel& m) {
  // A hashed model stores no gram texts, and its gram_count is the number of hash rows, not of
  // table entries.
  if (m.gram_mode != GramMode::Vocabulary) return {};
  return {m.gram_count, m.gram_offsets.span(), m.gram_order.span(), m.text_bytes(m.gram_text)};
}

SortedTextTable word_table(const LearnedModel& m) {
  // The empty order means that the words themselves are stored in text order, so a found entry
  // also indexes word_freqs directly.
  return {m.word_count, m.word_offsets.span(), {}, m.text_bytes(m.word_text)};
}

std::optional<uint64_t> lookup_sorted_text(const SortedTextTable& t, std::string_view text) {
  // A short `order` limits the search, so order[mid] stays within it.
  const uint64_t positions = t.order.empty() ? t.entries : std::min<uint64_t>(t.entries, t.order.size());
  uint64_t lo = 0, hi = positions;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const uint64_t e = t.order.empty() ? mid : t.order[mid];
    // Entry e needs both offsets e and e + 1, hence one offset more than there are entries.
    if (e >= t.entries || e + 1 >= t.offsets.size()) return std::nullopt;
    const uint64_t begin = t.offsets[e], end = t.offsets[e + 1];
    if (begin > end || end > t.text.size()) return std::nullopt;
    const std::string_view entry(reinterpret_cast<const char*>(t.text.data()) + begin, end - begin);
    // Compares as unsigned bytes, a prefix coming first, so the stored order must be the same byte
    // order or present texts are missed.
    const int c = entry.compare(text);
    if (c == 0) return e;
    if (c > 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return std::nullopt;
}

void learned_embed(const LearnedModel& m, std::string_view text, std::span<float> out) {
  std::fill(out.begin(), out.end(), 0.0f);
  const std::vector<std::string> words = identifier_tokens(text);
  if (words.empty() || m.dim == 0) return;
  const uint64_t d = m.dim;
  const uint64_t width = std::min<uint64_t>(d, out.size());
  const SortedTextTable word_freq_table = word_table(m);
  std::vector<float> v(d);
  uint64_t contributing = 0;
  for (const std::string& word : words) {
    word_vector(m, word, v);
    // An unknown word must be skipped before the mean is subtracted; otherwise minus the mean
    // would count as its vector.
    if (std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; })) continue;

    const uint64_t mean_n = std::min<uint64_t>(d, m.mean.size());
    for (uint64_t i = 0; i < mean_n; ++i) v[i] -= m.mean[i];
    for (const std::vector<float>& c : m.token_components) {
      const uint64_t n = std::min<uint64_t>(d, c.size());
      // The projection is taken from `v` as earlier components left it, so their order matters
      // unless they are orthogonal.
      const double x = dot_f64(c.data(), v.data(), n);
      for (uint64_t i = 0; i < n; ++i) v[i] -= static_cast<float>(static_cast<double>(c[i]) * x);
    }
    if (!normalize(v)) continue;

    // The weight of a word without a frequency equals the formula's value at p = 0: a / (0.5a) =
    // 2. At p = 1.5a it falls to 0.5.
    float weight = 2.0f;
    if (const auto e = lookup_sorted_text(word_freq_table, word); e && *e < m.word_freqs.size()) {
      const double p = m.word_freqs[*e];
      weight = static_cast<float>(m.a / (p + 0.5 * m.a));
    }
    for (uint64_t i = 0; i < width; ++i) out[i] += v[i] * weight;
    ++contributing;
  }
  if (contributing == 0) {
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  // Divides by all words, skipped ones included. The later steps are linear up to the final
  // normalisation, so the divisor cancels out there except for rounding.
  const float inverse = 1.0f / static_cast<float>(words.size());
  for (float& x : out) x *= inverse;
  const uint64_t removed = std::min<uint64_t>(m.text_weights.size(), m.text_components.size());
  for (uint64_t i = 0; i < removed; ++i) {
    const std::vector<float>& r = m.text_components[i];
    const uint64_t n = std::min<uint64_t>(r.size(), out.size());
    const double c = dot_f64(r.data(), out.data(), n);
    // For a unit-length direction, weight 1 removes the whole projection and 0.5 half of it.
    const double scaled = static_cast<double>(m.text_weights[i]) * c;
    for (uint64_t j = 0; j < n; ++j) out[j] -= static_cast<float>(static_cast<double>(r[j]) * scaled);
  }
  // normalize leaves a degenerate vector as it is, so it is cleared here to keep the result either
  // unit length or all zeros.
  if (!normalize(out)) std::fill(out.begin(), out.end(), 0.0f);
}

}  // namespace tembic
