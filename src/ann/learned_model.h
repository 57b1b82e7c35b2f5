// "ann.model.bin", the model of the learned static embedder: whole-word
// vectors, character n-gram vectors, the word frequency table and the
// post-processing vectors. The file comes from outside the module, so the
// loader checks its checksum, header and section layout before anything is
// used; the large tables stay in the mapping and are read in place.
//
// Layout (little-endian), D = dim, T = term_count, X = gram_count, Y =
// word_count, P = token_component_count, Q = text_component_count:
//   header, 56 bytes: "TMD1", u32 version 3, u32 dim, u32 term_count,
//     u32 gram_mode (0 Vocabulary, 1 Hashed), u32 token_component_count,
//     u32 text_component_count, 4 bytes not read, u64 gram_count,
//     u64 word_count, f64 a;
//   word_freqs (Y f64), term_rows (T × D f32), gram_rows (X × D f32), mean
//     (D f32), token_components (P × D f32), text_weights (Q f32),
//     text_components (Q × D f32);
//   4 zero bytes when the f32 sections hold an odd number of values, so that
//     the u64 tables start on a multiple of 8;
//   term_offsets (T + 1 u64), gram_offsets (X + 1 u64, Vocabulary only),
//     word_offsets (Y + 1 u64), term_order (T u32), gram_order (X u32,
//     Vocabulary only);
//   the term, gram (Vocabulary only) and word texts, back to back;
//   XXH3-128 of every byte before it: low 64 bits, then high 64 bits.
// Every offset table starts at 0, never decreases and ends at the length of
// its text block. Texts are UTF-8 and ordered as byte strings (a prefix
// before its extensions); the word texts are stored in that order, the term
// and gram texts in row order with `term_order` and `gram_order` sorting them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ann/column_backing.h"
#include "base/result.h"

namespace tembic {

inline constexpr char kLearnedModelMagic[4] = {'T', 'M', 'D', '1'};
inline constexpr uint32_t kLearnedModelVersion = 3;
inline constexpr uint64_t kLearnedModelHeaderSize = 56;
inline constexpr uint64_t kLearnedModelTrailerSize = 16;

// How the vector of a word missing from the term table is assembled from
// its character n-grams: rows looked up by gram text, or FNV-1a buckets.
enum class GramMode : uint32_t { Vocabulary = 0, Hashed = 1 };

// Where one text block lies in the file.
struct TextExtent {
  uint64_t start = 0;
  uint64_t length = 0;
};

// A loaded model; immutable, shared by reference between any number of
// threads. The views hold counted references to the mapping, which lives as
// long as the model or any view of it.
struct LearnedModel {
  SharedMapping mapping;
  ColumnBacking<double> word_freqs;      // Y
  ColumnBacking<uint32_t> term_rows;     // T × D f32 (read with f32_at)
  ColumnBacking<uint32_t> gram_rows;     // X × D f32
  ColumnBacking<uint64_t> term_offsets;  // T + 1
  ColumnBacking<uint64_t> gram_offsets;  // X + 1, Vocabulary only
  ColumnBacking<uint64_t> word_offsets;  // Y + 1
  ColumnBacking<uint32_t> term_order;    // T
  ColumnBacking<uint32_t> gram_order;    // X, Vocabulary only
  // Owned copies, D values each.
  std::vector<float> mean;
  std::vector<std::vector<float>> token_components;  // P
  std::vector<float> text_weights;                   // Q
  std::vector<std::vector<float>> text_components;   // Q
  TextExtent term_text, gram_text, word_text;         // gram_text empty when Hashed
  uint32_t dim = 0;
  GramMode gram_mode = GramMode::Vocabulary;
  uint64_t term_count = 0;
  uint64_t gram_count = 0;
  uint64_t word_count = 0;
  double a = 0;
  // The verified trailer.
  uint64_t checksum_low = 0;
  uint64_t checksum_high = 0;

  unsigned __int128 checksum() const { return (static_cast<unsigned __int128>(checksum_high) << 64) | checksum_low; }
  // The bytes of a text block, inside the mapping.
  std::span<const uint8_t> text_bytes(const TextExtent& block) const {
    return mapping->bytes().subspan(block.start, block.length);
  }
};

// Maps `path` and checks it, the first failing step ending it with its text:
// "mapping {path}: {reason}"; "model file too short" (under 72 bytes);
// "model checksum mismatch (torn or foreign ann.model.bin)"; "bad model
// magic"; "model version {v} ≠ supported 3"; "degenerate model header (dim
// {dim}, a {a})" (dim 0, or `a` not a finite number above 0); "unknown gram
// mode {m}"; "model section size overflow" (a section end beyond 64 bits);
// "model sections exceed the file"; "nonzero section padding"; "model
// section: {view error}" (column_backing.h); "offset table must start at 0"
// and "term offsets not monotone" (for each table in turn: terms, grams,
// words); "model section size overflow" or "model sections do not tile the
// file" when the sections and the three texts do not end exactly at the
// trailer. Reads the whole file once for the checksum and otherwise only the
// header, the padding, the offset tables and the four copied sections. On
// error nothing is kept.
Result<LearnedModel> load_learned_model(const std::string& path);

// Whether `path` is a regular file of exactly the length that its header
// (the magic, version 3, a known gram mode and sections that fit) and the
// last entries of its offset tables give, plus the trailer. Maps the file and
// reads those few values only: a file for which this is false cannot load,
// so a reader of untrusted files asks first and never hashes gigabytes that
// no model holds.
bool learned_model_length_fits(const std::string& path);

}  // namespace tembic
