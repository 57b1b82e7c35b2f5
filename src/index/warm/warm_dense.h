// The dense rows a warm-up writes when a transformer encoder serves the
// index: every node's surface ("name signature basename doc body": its name,
// signature, file name, the comment lines above it and the source text of
// its span) embedded with that encoder, as "ann.dense" and its fill record
// "ann.dense.json".
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "index/warm/node_text.h"
#include "kg/knowledge_graph.h"

namespace tembic {

class BufferedFileWriter;
class WarmProgress;
struct EncoderModel;

// A surface is cut to this many token ids (the encoder's own budget when
// smaller), [CLS] and [SEP] included, and its text to 8 bytes per id
// before it is tokenised: the head of a long body says what it is about.
inline constexpr uint64_t kDenseFillPositions = 512;

struct DenseFill {
  uint64_t rows = 0;           // nodes embedded: those whose rows read, Import nodes left out
  uint64_t covered_tokens = 0;  // token ids embedded, after the cuts
  uint64_t truncations = 0;     // surfaces cut
  double seconds = 0;
};

// Embeds the surfaces of `g`'s nodes (file texts from `tree`) with `model`
// in id order, in batches whose forward passes run on the data-parallel
// pool, and writes "ann.dense" for `stamp` to `rows_out`: the node ids, each
// row's scale (its largest magnitude / 127), its int8 codes (rounded, halves
// away from zero) and its f16 values. Fails with the encoder's message.
Result<DenseFill> write_dense_rows(const KnowledgeGraph& g, const IndexedTree& tree, const EncoderModel& model,
                                   uint64_t stamp, BufferedFileWriter& rows_out, WarmProgress& progress);

// The fill record of `fill` for `stamp` and the encoder's identity digest.
std::string dense_fill_record_text(const DenseFill& fill, uint64_t stamp, unsigned __int128 identity);

}  // namespace tembic
