// "ann.files" and "ann.stamp" images for tests and benches, beside the
// "ann.bin" images: the file table of a graph worked out on its own (runs of
// consecutive ids sharing a path, each with its node digest), as an oracle
// of the warm-up's table; a sound image written by the module's writers
// (ann_files_bytes, encode_ann_stamp) and a damaged one field by field. No
// test framework here, so bench programs can include it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ann/index.h"
#include "base/byte_io.h"
#include "base/xxh3.h"
#include "index/search/ann_remap.h"
#include "kg/knowledge_graph.h"
#include "kg/node_access.h"

namespace tembic {

// One entry of "ann.files".
struct AnnFilesEntry {
  std::string path;  // any bytes: a test may store a path that is not UTF-8
  uint64_t first_id = 0;
  uint32_t node_count = 0;
  uint64_t digest = 0;
};

// An "ann.files" image; `entry_count` overrides the count written, and
// `trailing` follows the last entry. Without either, and with the file's own
// magic, the module's writer writes it.
struct AnnFilesImage {
  uint32_t magic = kAnnFilesMagic;
  uint64_t stamp = 0;
  std::optional<uint64_t> entry_count;
  std::vector<AnnFilesEntry> entries;
  std::vector<uint8_t> trailing;

  // Whether the image is one the module's writer writes.
  bool sound() const { return magic == kAnnFilesMagic && !entry_count && trailing.empty(); }

  std::vector<uint8_t> bytes() const {
    if (!sound()) return field_bytes();
    std::vector<AnnFileEntry> written;
    for (const AnnFilesEntry& e : entries) written.push_back({e.path, e.first_id, e.node_count, e.digest});
    return ann_files_bytes(written, stamp);
  }

  // The image field by field, whatever it holds.
  std::vector<uint8_t> field_bytes() const {
    ByteWriter w;
    w.u32(magic);
    w.u64(stamp);
    w.u64(entry_count.value_or(entries.size()));
    for (const AnnFilesEntry& e : entries) {
      w.u32(static_cast<uint32_t>(e.path.size()));
      w.bytes(std::string_view(e.path));
      w.u64(e.first_id);
      w.u32(e.node_count);
      w.u64(e.digest);
    }
    w.bytes(trailing);
    return w.take();
  }
};

// XXH3-64 over each node of ids [first, first + count): its kind code and
// its content hash, little-endian; ids without a readable row add nothing.
inline uint64_t node_digest_of_ids(const KnowledgeGraph& g, uint64_t first, uint64_t count) {
  Xxh3Stream h;
  for (uint64_t id = first; id < first + count; ++id)
    if (const auto row = node_row(g, id)) {
      h.byte(static_cast<uint8_t>(row->kind));
      h.u64(row->content_hash);
    }
  return h.digest();
}

// The file table of `g` as the warm-up step writes it for an index of
// `stamp`: one entry per run of ids with the same path, in ascending byte
// order of path.
inline AnnFilesImage ann_files_of_graph(const KnowledgeGraph& g, uint64_t stamp) {
  AnnFilesImage img;
  img.stamp = stamp;
  std::optional<std::string_view> before;
  for (uint64_t id = 0; id < g.node_count; ++id) {
    const std::optional<std::string_view> path = node_path(g, id);
    if (id == 0 || !path || !before || *path != *before)
      img.entries.push_back({std::string(path.value_or(std::string_view())), id, 0, 0});
    ++img.entries.back().node_count;
    before = path;
  }
  for (AnnFilesEntry& e : img.entries) e.digest = node_digest_of_ids(g, e.first_id, e.node_count);
  std::stable_sort(img.entries.begin(), img.entries.end(),
                   [](const AnnFilesEntry& a, const AnnFilesEntry& b) { return a.path < b.path; });
  return img;
}

// "ann.stamp" as the module writes it; `size` other than 8 cuts or pads it
// with zeros.
inline std::vector<uint8_t> ann_stamp_bytes(uint64_t stamp, size_t size = 8) {
  std::vector<uint8_t> out = encode_ann_stamp(stamp);
  out.resize(size, 0);
  return out;
}

}  // namespace tembic
