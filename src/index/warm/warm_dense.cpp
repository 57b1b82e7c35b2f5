/*
 * Turns graph nodes into rows of encoder vectors and describes the finished fill in a record.
 * `write_dense_rows` picks the node ids, then per batch opens the source files, builds and
 * tokenises surfaces in parallel, runs the encoder and quantises the results into arrays indexed
 * by position in `ids`. Those arrays are written in a single call after the last batch, so an
 * encoder failure leaves `rows_out` untouched. The counts and time gathered on the way feed
 * `dense_fill_record_text`, which therefore needs a finished `DenseFill`.
 */
#include "index/warm/warm_dense.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "ann/dense_files.h"
#include "ann/encoder/embed_text.h"
#include "ann/encoder/encoder_forward.h"
#include "ann/encoder/encoder_model.h"
#include "ann/encoder/wordpiece_tokenizer.h"
#include "base/buffered_writer.h"
#include "base/byte_io.h"
#include "base/half_float.h"
#include "base/parallel.h"
#include "index/warm/warm_progress.h"
#include "kg/node_access.h"

namespace tembic {

namespace {

// Also bounds the open files: `files` lives for one batch and gains at most one entry per node.
constexpr size_t kBatch = 64;

// A node's surface text and whether it was cut.
struct Surface {
  std::string text;
  bool cut = false;
};

Surface surface_of(const NodeRecord& node, const TreeFile* file, uint64_t byte_budget) {
  const size_t slash = node.path.rfind('/');
  const std::string_view basename = slash == std::string_view::npos ? node.path : node.path.substr(slash + 1);
  std::string_view doc, body;
  if (file) {
    doc = doc_comment_above(file->bytes(), node);
    body = span_text(file->bytes(), node);
  }
  Surface s;
  // Order matters because the cut drops the tail: name and signature come first, the body last.
  // Without a file, doc and body are empty and only their separating spaces remain.
  const std::string_view parts[] = {node.name, node.signature, basename, doc, body};
  for (size_t i = 0; i < std::size(parts); ++i) {
    if (i > 0) s.text += ' ';
    s.text += parts[i];
    if (s.text.size() > byte_budget) {
      s.text.resize(byte_budget);
      s.cut = true;
      break;
    }
  }
  return s;
}

}  // namespace

Result<DenseFill> write_dense_rows(const KnowledgeGraph& g, const IndexedTree& tree, const EncoderModel& model,
                                   uint64_t stamp, BufferedFileWriter& rows_out, WarmProgress& progress) {
  const auto start = std::chrono::steady_clock::now();
  auto weights = bind_encoder_weights(model);
  if (!weights) return fail(std::move(weights).error());
  const uint64_t width = model.config.n_embd;
  const uint64_t positions = std::max<uint64_t>(2, std::min(model.config.max_trained_positions, kDenseFillPositions));

  std::vector<uint64_t> ids;
  for (uint64_t id = 0; id < g.node_count; ++id)
    if (const auto row = node_row(g, id); row && row->kind != NodeKind::Import) ids.push_back(id);
  DenseFill fill;
  fill.rows = ids.size();
  std::vector<float> scales(ids.size());
  std::vector<int8_t> codes(ids.size() * width);
  std::vector<uint16_t> halves(ids.size() * width);

  progress.step("dense rows", ids.size(), "nodes");
  std::vector<std::vector<uint32_t>> batch;
  // Bytes rather than `vector<bool>`, whose packed bits would make parallel writes to neighbouring
  // slots a data race.
  std::vector<uint8_t> cut;
  for (size_t begin = 0; begin < ids.size(); begin += kBatch) {
    const size_t end = std::min(ids.size(), begin + kBatch);
    batch.assign(end - begin, {});
    cut.assign(end - begin, 0);
    // The batch's files, each opened once (a file's nodes are consecutive).
    std::vector<std::optional<TreeFile>> files;
    // Indices, not pointers, since `files` may reallocate as it grows. A file that fails to open
    // keeps its empty entry, so its next nodes do not retry it.
    std::vector<size_t> file_of(end - begin);
    std::string_view open_path;
    for (size_t i = begin; i < end; ++i) {
      const std::string_view path = *node_path(g, ids[i]);
      if (files.empty() || path != open_path) {
        files.push_back(tree.open(path));
        open_path = path;
      }
      file_of[i - begin] = files.size() - 1;
    }
    par::parallel_for(begin, end, [&](size_t i) {
      const NodeRecord node = *node_row(g, ids[i]);
      const std::optional<TreeFile>& file = files[file_of[i - begin]];
      Surface s = surface_of(node, file ? &*file : nullptr, 8 * positions);
      std::vector<uint32_t>& seq = batch[i - begin];
      seq = wordpiece_encode(model.tokenizer, s.text);
      const size_t before = seq.size();
      fit_position_budget(seq, positions);
      // A surface cut both in bytes and in tokens counts once.
      cut[i - begin] = s.cut || seq.size() < before;
    });
    auto rows = encoder_forward(*weights, batch);
    if (!rows) return fail(std::move(rows).error());
    for (size_t k = 0; k < rows->size(); ++k) {
      std::vector<float>& row = (*rows)[k];
      normalize_embedding(row);
      row.resize(width, 0.0f);
      fill.covered_tokens += batch[k].size();
      fill.truncations += cut[k];
      float m = 0.0f;
      for (const float v : row) m = std::max(m, std::abs(v));
      // Slot in `ids`, not the node id: the fourth row of the second batch goes to 64 + 3 = 67.
      const size_t at = begin + k;
      scales[at] = m / 127.0f;
      for (uint64_t j = 0; j < width; ++j) {
        // With m = 0.5, a value of 0.25 gives 63.5, stored as 64, and reads back as 64 * 0.5 /
        // 127, about 0.252. An all-zero row skips the division and keeps scale 0.
        const float q = m == 0.0f ? 0.0f : std::round(row[j] * 127.0f / m);
        codes[at * width + j] = static_cast<int8_t>(std::clamp(q, -127.0f, 127.0f));
        halves[at * width + j] = f32_to_f16_bits(row[j]);
      }
    }
    progress.advance(end - begin);
  }

  if (auto s = write_dense_matrix(stamp, static_cast<uint32_t>(width), ids, scales, codes, halves, rows_out); !s)
    return fail(std::move(s).error());
  fill.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return fill;
}

std::string dense_fill_record_text(const DenseFill& fill, uint64_t stamp, unsigned __int128 identity) {
  DenseFillRecord r;
  // Coverage equals population because a fill that fails part way returns an error and yields no
  // `DenseFill`.
  r.coverage = fill.rows;
  r.population = fill.rows;
  r.surface = "name signature basename doc body";
  r.rerank_surface = "name signature basename";
  r.stamp = stamp;
  r.model_identity = identity;
  r.weights_digest = identity;
  r.gemm_path = "fixed-order";
  r.coverage_rule = "every node but imports";
  r.complete = true;
  // The time spans the whole fill, file reads, tokenising and writing included, not just the
  // forward passes; 12 s over 48000 tokens gives 0.00025.
  r.measured_s_per_token = fill.covered_tokens == 0 ? 0.0 : fill.seconds / static_cast<double>(fill.covered_tokens);
  r.covered_tokens = fill.covered_tokens;
  r.surface_truncations = fill.truncations;
  r.fill_secs = fill.seconds;
  return dense_fill_record_text(r);
}

}  // namespace tembic
