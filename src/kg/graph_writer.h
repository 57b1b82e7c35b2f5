// GraphWriter: the in-memory builder of a new generation's graph. Thirteen
// node columns indexed by node id, three edge columns, a string heap
// addressed by u32 offsets (in memory, streamed to a spill file, or
// finalized read-only), and an identity index that keeps one file's
// definitions from being added twice. A writer is owned by one thread at a
// time and moved, never shared.
//
// Node rows enter only through `canonical_hash`; `compute_canonical_ids`
// turns one file's outline into nodes, structural edges and rows. Invariant
// failures (heap past 2^32 - 1 bytes, ids past 2^32 - 1, reading a streaming
// heap, ...) are returned as errors ending in "(invariant)".
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/result.h"
#include "canonical/canonical_id.h"
#include "graph/node_kind.h"
#include "outline/outline_item.h"
#include "segment/shared_bytes.h"

namespace tembic {

// The heap of a writer, in exactly one of three states.
class WriterHeap {
 public:
  enum class State : uint8_t { InMemory, Streaming, Finalized };

  WriterHeap() = default;
  WriterHeap(const WriterHeap&) = delete;
  WriterHeap& operator=(const WriterHeap&) = delete;
  WriterHeap(WriterHeap&& other) noexcept;
  WriterHeap& operator=(WriterHeap&& other) noexcept;
  ~WriterHeap();  // a Streaming heap flushes (errors ignored) and closes its spill

  // Creates or truncates the spill file and streams appends into it.
  static Result<WriterHeap> streaming(const std::string& spill_path);

  State state() const { return state_; }
  uint64_t length() const;
  // The spill file's path (Streaming, or Finalized from a spill); else empty.
  const std::string& spill_path() const { return spill_path_; }

  // Appends bytes; refused when the heap would reach 2^32 bytes.
  Status<> append(std::span<const uint8_t> bytes);
  Status<> append(std::string_view text) {
    return append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // The bytes, readable in InMemory and Finalized only.
  Result<std::span<const uint8_t>> bytes() const;
  // Flushes and maps a Streaming heap back read-only; others are left alone.
  Status<> finalize();
  // The heap handed to a sealed graph (InMemory bytes moved out, or the
  // finalized bytes); an error while Streaming.
  Result<SharedBytes> take_sealed();
  void shrink() { memory_.shrink_to_fit(); }
  // A Finalized heap's mapped pages leave resident memory and are read back
  // on demand; others are left alone.
  void drop_resident() const {
    if (state_ == State::Finalized) finalized_.drop_resident();
  }

 private:
  Status<> flush_buffer();
  void close_spill();

  State state_ = State::InMemory;
  std::vector<uint8_t> memory_;  // InMemory
  int fd_ = -1;                  // Streaming
  std::vector<uint8_t> buffer_;  // Streaming, 1 MiB
  uint64_t total_ = 0;           // Streaming: bytes written
  SharedBytes finalized_;        // Finalized
  std::string spill_path_;
};

// Whether a heap of `length` bytes may grow by `n` (stays at most 2^32 - 1).
constexpr bool heap_append_fits(uint64_t length, uint64_t n) { return n <= 0xFFFFFFFFull - length && length <= 0xFFFFFFFFull; }

struct CanonicalIdHash {
  size_t operator()(const CanonicalId& id) const {
    size_t h;
    static_assert(sizeof(h) <= sizeof(CanonicalId));
    std::memcpy(&h, id.data(), sizeof h);  // the id is already a cryptographic hash
    return h;
  }
};

// A sorted run of identities with their node ids and content hashes.
struct IdentityRun {
  std::vector<CanonicalId> ids;  // ascending byte order
  std::vector<uint64_t> node_ids;
  std::vector<uint64_t> content_hashes;
};

struct CachedPath {
  std::string text;
  uint32_t off = 0;
  uint32_t len = 0;
};

struct GraphWriter {
  std::vector<IdentityRun> runs;
  std::unordered_map<CanonicalId, std::pair<uint64_t, uint64_t>, CanonicalIdHash> identities;
  uint64_t next_node_id = 0;

  std::vector<uint32_t> edge_src;
  std::vector<uint32_t> edge_dst;
  std::vector<uint16_t> edge_kind;

  std::vector<uint8_t> kind;
  std::vector<uint32_t> name_off, name_len, path_off, path_len, sig_off, sig_len;
  std::vector<uint64_t> content_hash, eid_lo, eid_hi;
  std::vector<uint8_t> flags;
  std::vector<uint32_t> span_start, span_end;

  std::optional<CachedPath> cached_path;
  WriterHeap heap;

  uint64_t node_count() const { return kind.size(); }
  void clear_identity_index() {
    runs.clear();
    identities.clear();
  }
};

// A writer whose heap streams to `spill_path` (created or truncated).
Result<GraphWriter> make_streaming_writer(const std::string& spill_path);

// The node id of the input's identity, adding the row when it is new.
Result<uint64_t> canonical_hash(GraphWriter& w, const NodeInput& input);

// One row of `compute_canonical_ids`: (span start, span end, node id), spans
// unclamped; the File node's row (0, 2^64 - 1, id) first.
struct CanonicalRow {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t node = 0;
  bool operator==(const CanonicalRow&) const = default;
};
Result<std::vector<CanonicalRow>> compute_canonical_ids(GraphWriter& w, std::string_view path,
                                                        std::span<const OutlineItem> items);

struct WriterNodeView {
  std::string_view name;
  std::string_view path;
  std::string_view signature;
  uint64_t row = 0;
  NodeKind kind = NodeKind::Other;
  bool exported = false;
};
// None for a row at or past the node count; an error for a streaming heap or
// a text range past the heap's end.
Result<std::optional<WriterNodeView>> writer_node_view(const GraphWriter& w, uint64_t row);

void writer_push_edge(GraphWriter& w, uint32_t source, uint32_t target, uint16_t kind);
void writer_push_edges(GraphWriter& w, std::span<const std::tuple<uint32_t, uint32_t, uint16_t>> edges);

// Appends `source` whole (heap bytes, rebased node columns, rebased edges);
// returns the node id of its first row. Refused past the 32-bit id space.
Result<uint64_t> merge_writer_shard(GraphWriter& dest, const GraphWriter& source);

void shrink_writer_columns(GraphWriter& w);

// Makes a streamed heap readable (flush, close, map back); ok for others.
Status<> finalize_streamed_heap(GraphWriter& w);

// For every File row whose path is in `paths`, enters path -> row (a later
// row of the same path replaces an earlier one).
Status<> file_paths_in_set(const GraphWriter& w, const std::unordered_set<std::string>& paths,
                           std::map<std::string, uint64_t>& out);

}  // namespace tembic
