// The bridge between a carried vector index and the generation searched:
// "ann.files", the table of files the index covered when it was written
// (path, first node id, node count and node digest of each), compared with
// the files of the generation to tell where each file's rows lie now, which
// rows are stale and which current nodes the index does not cover.
//
// Layout of "ann.files" (little-endian): u32 magic 0x54414631, u64 stamp
// (the stamp of the "ann.bin" header it belongs to), u64 entry count N, then
// N entries of u32 path length L, L bytes of UTF-8 path, u64 first id, u32
// node count and u64 digest. Bytes after the last entry are ignored; entries
// ascend by the byte order of their paths.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "graph/id_ranges.h"
#include "kg/knowledge_graph.h"

namespace tembic {

inline constexpr uint32_t kAnnFilesMagic = 0x54414631;
inline constexpr uint64_t kAnnFilesHeaderSize = 20;
inline constexpr uint64_t kAnnFilesMinEntrySize = 24;

// One file: of "ann.files", or of the generation's own table.
struct AnnFileEntry {
  std::string path;
  uint64_t first_id = 0;
  uint32_t node_count = 0;
  uint64_t digest = 0;
  bool operator==(const AnnFileEntry&) const = default;
};

// Where the rows of one "ann.files" entry lie now: index ids [old_start,
// old_start + count) are the generation's ids from new_start on, or stale
// when there is no new start.
struct AnnRange {
  uint64_t old_start = 0;
  uint32_t count = 0;
  std::optional<uint64_t> new_start;
  bool operator==(const AnnRange&) const = default;
};

struct AnnRemap {
  std::vector<AnnRange> ranges;  // one per "ann.files" entry, in file order
  // The current nodes the index does not cover: those of new or changed
  // files, in merge order, ascending within a file, without Import nodes and
  // ids whose row does not read.
  std::vector<uint64_t> fresh_ids;
  uint64_t stale_count = 0;  // Σ count of the ranges without a new start
  bool operator==(const AnnRemap&) const = default;
};

// The node digest of ids [first, first + count) of `g`: XXH3-64 over, per id
// in order, its kind code (1 byte) and content hash (8 bytes,
// little-endian); an id whose row does not read adds nothing. The kind and
// content-hash columns are read directly when every slab's can be sliced,
// else through node_row; the bytes are the same.
uint64_t ann_file_digest(const KnowledgeGraph& g, uint64_t first, uint64_t count);

// The generation's file table: one entry per run of consecutive ids with the
// same path (a run also starts wherever either path is unavailable), in id
// order, which need not be path order. Run starts and digests are computed
// on the data-parallel pool.
std::vector<AnnFileEntry> current_ann_file_table(const KnowledgeGraph& g);

// The remap of the vector index in `generation_dir` onto `g`, the graph of
// that same directory, for query vectors of `dim` components. The stored
// table and the generation's (sorted by path) are merged in path order: a
// file of equal path, node count and digest keeps its rows at its current
// first id; a changed or gone file's rows are stale; a changed or new file's
// nodes are fresh. Nothing when the index cannot serve: "ann.bin" missing or
// foreign or of another dimension; "ann.files" unreadable, shorter than its
// header, of another magic or stamp, with an entry past its end or a path
// that is not UTF-8, with paths not strictly ascending, or with id ranges
// that overlap or end past 64 bits; more than 15 percent of the
// generation's nodes in new or changed files. Never fails.
std::optional<AnnRemap> load_ann_remap(const std::string& generation_dir, const KnowledgeGraph& g, uint64_t dim);
// The same with "ann.bin" and "ann.files" read from the paths given.
std::optional<AnnRemap> load_ann_remap(const std::string& ann_path, const std::string& files_path,
                                       const KnowledgeGraph& g, uint64_t dim);

// The ranges as the id-range table of remap_ids_through_ranges: kept where
// a new start exists, empty ranges left out, ascending by first id (file
// order need not be id order).
std::vector<IdRange> ann_id_ranges(std::span<const AnnRange> ranges);

// The entries of "ann.files" for a generation whose file runs are `runs`
// (current_ann_file_table): ascending by path, a path met in more than one
// run left out (its rows then count as uncovered after a rebuild), and the
// bytes of the file for `stamp`.
std::vector<AnnFileEntry> ann_files_entries(std::span<const AnnFileEntry> runs);
std::vector<uint8_t> ann_files_bytes(std::span<const AnnFileEntry> entries, uint64_t stamp);

// The stamp of "ann.files" at `path` when the file is one load_ann_remap
// reads (a regular file, never a link, whose entries parse, ascend by path
// and cover disjoint id ranges); none otherwise.
std::optional<uint64_t> read_ann_files_stamp(const std::string& path);

}  // namespace tembic
