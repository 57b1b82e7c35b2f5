/*
 * Collects nodes and edges as parallel columns, with all texts in one append-only heap that the
 * rows point into by offset and length. canonical_hash maps a path and key to a node and adds a
 * row only for an identity it has not met; compute_canonical_ids drives it for one source file and
 * links the nodes with edges. The heap grows in memory or streams to a spill file, and a streaming
 * heap must be finalized before its texts can be read, merged or sealed. Shards built apart are
 * joined by shifting their offsets and row numbers.
 */
#include "kg/graph_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/atomic_file.h"
#include "base/mapped_file.h"
#include "base/utf8.h"
#include "kg/store_conventions.h"

namespace tembic {
namespace {

constexpr size_t kSpillBuffer = 1 << 20;
constexpr const char* kStreamingRead = "read from a streaming writer heap before finalize_streamed_heap (invariant)";

std::string os_error(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

Status<> write_all(int fd, const uint8_t* p, size_t n, const std::string& path) {
  if (int err = write_fully(fd, std::span<const uint8_t>(p, n))) return fail_msg(os_error("cannot write", path, err));
  return Unit{};
}

// Does no bounds check; callers compare `off + len` with the heap size first.
std::string_view text_at(std::span<const uint8_t> heap, uint64_t off, uint64_t len) {
  return {reinterpret_cast<const char*>(heap.data()) + off, static_cast<size_t>(len)};
}

}  // namespace

WriterHeap::WriterHeap(WriterHeap&& o) noexcept { *this = std::move(o); }

// Flushes and closes its own spill before taking over the other's descriptor, which would
// otherwise leak. The source ends as an empty in-memory heap with no descriptor, so its destructor
// cannot close the file that now belongs here.
WriterHeap& WriterHeap::operator=(WriterHeap&& o) noexcept {
  if (this == &o) return *this;
  close_spill();
  state_ = o.state_;
  memory_ = std::move(o.memory_);
  fd_ = o.fd_;
  buffer_ = std::move(o.buffer_);
  total_ = o.total_;
  finalized_ = std::move(o.finalized_);
  spill_path_ = std::move(o.spill_path_);
  o.state_ = State::InMemory;
  o.fd_ = -1;
  o.total_ = 0;
  o.memory_.clear();
  o.spill_path_.clear();
  return *this;
}

WriterHeap::~WriterHeap() { close_spill(); }

// A write error is dropped here because the destructor and the noexcept move cannot report one;
// finalize() is the path that does. Does nothing when no descriptor is open, so repeated calls are
// harmless.
void WriterHeap::close_spill() {
  if (fd_ < 0) return;
  (void)flush_buffer();
  ::close(fd_);
  fd_ = -1;
}

Result<WriterHeap> WriterHeap::streaming(const std::string& spill_path) {
  // An existing spill file is emptied, and a symbolic link as the last path component makes the
  // open fail.
  int fd = ::open(spill_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail_msg(os_error("cannot create", spill_path, errno));
  WriterHeap h;
  h.state_ = State::Streaming;
  h.fd_ = fd;
  h.buffer_.reserve(kSpillBuffer);
  h.spill_path_ = spill_path;
  return h;
}

uint64_t WriterHeap::length() const {
  switch (state_) {
    case State::InMemory: return memory_.size();
    // Counts buffered bytes as well as written ones, so the length is the offset at which the next
    // append lands.
    case State::Streaming: return total_;
    case State::Finalized: return finalized_.size();
  }
  return 0;
}

Status<> WriterHeap::flush_buffer() {
  if (buffer_.empty()) return Unit{};
  auto r = write_all(fd_, buffer_.data(), buffer_.size(), spill_path_);
  // Emptied even when the write failed, so the flush in close_spill does not write the same bytes
  // a second time.
  buffer_.clear();
  return r;
}

Status<> WriterHeap::append(std::span<const uint8_t> bytes) {
  // Keeps heap offsets within 32 bits, which the casts of length() in store_text,
  // compute_canonical_ids and merge_writer_shard rely on.
  if (!heap_append_fits(length(), bytes.size())) return fail_msg("string heap exceeds the u32 offset space (invariant)");
  switch (state_) {
    case State::InMemory: memory_.insert(memory_.end(), bytes.begin(), bytes.end()); return Unit{};
    case State::Streaming: {
      // The buffer never grows past kSpillBuffer, so the subtraction cannot wrap. With 1,000,000
      // bytes buffered, 48,576 more still fit in the 1,048,576; one byte more takes the other
      // branch.
      if (bytes.size() <= kSpillBuffer - buffer_.size()) {
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
      } else {
        // Earlier bytes must reach the file before these, or offsets already handed out would
        // point at the wrong text. The new bytes then bypass the buffer, which stays empty.
        if (auto r = flush_buffer(); !r) return fail_msg("streamed heap write failed: " + r.error().message + " (invariant)");
        if (auto r = write_all(fd_, bytes.data(), bytes.size(), spill_path_); !r)
          return fail_msg("streamed heap write failed: " + r.error().message + " (invariant)");
      }
      total_ += bytes.size();
      return Unit{};
    }
    case State::Finalized: return fail_msg("append to a finalized writer heap (invariant)");
  }
  return Unit{};
}

// The view of an in-memory heap is good only until the next append, which may move the storage. A
// streaming heap refuses, since part of its bytes may still be in the buffer.
Result<std::span<const uint8_t>> WriterHeap::bytes() const {
  switch (state_) {
    case State::InMemory: return std::span<const uint8_t>(memory_);
    case State::Streaming: return fail_msg(kStreamingRead);
    case State::Finalized: return finalized_.bytes();
  }
  return std::span<const uint8_t>();
}

// Switches a streaming heap from writing to reading through a mapping. It does nothing in the
// other states, so callers need not know which kind of heap they hold.
Status<> WriterHeap::finalize() {
  if (state_ != State::Streaming) return Unit{};
  if (auto r = flush_buffer(); !r) return r;
  // Saved first, because the members are reset before the file is mapped.
  uint64_t total = total_;
  std::string path = spill_path_;
  ::close(fd_);
  fd_ = -1;
  // If the mapping fails below, the object is left as an empty in-memory heap, not as a streaming
  // one with a closed descriptor.
  state_ = State::InMemory;
  memory_.clear();
  total_ = 0;
  auto m = MappedFile::open(path);
  if (!m) return fail(std::move(m).error());
  // A file shorter than the bytes counted would leave rows pointing past its end; a longer one is
  // cut to the counted length by prefix().
  if (m->size() < total) return fail_msg("column section out of bounds");
  finalized_ = SharedBytes::mapped(std::move(*m)).prefix(total);
  state_ = State::Finalized;
  return Unit{};
}

// An in-memory heap gives its bytes away and is empty afterwards, while a finalized one returns a
// handle and keeps its own.
Result<SharedBytes> WriterHeap::take_sealed() {
  switch (state_) {
    case State::InMemory: {
      SharedBytes b = SharedBytes::owned(std::move(memory_));
      memory_.clear();
      return b;
    }
    case State::Streaming: return fail_msg("finalize_streamed_heap runs before seal on the streaming path (invariant)");
    case State::Finalized: return finalized_;
  }
  return SharedBytes();
}

// The writer can take rows, edges and merged shards at once, but finalize_streamed_heap must run
// before writer_node_view, seal_graph or its use as the source of a merge.
Result<GraphWriter> make_streaming_writer(const std::string& spill_path) {
  auto heap = WriterHeap::streaming(spill_path);
  if (!heap) return fail(std::move(heap).error());
  GraphWriter w;
  w.heap = std::move(*heap);
  return w;
}

namespace {

// Stores one text of a new row: the cached path's bytes when equal, else appended.
Status<> store_text(GraphWriter& w, std::string_view text, uint32_t& off, uint32_t& len) {
  // The test is on the text, not on the field, so a File node's name shares the path's bytes too.
  // With the 6-byte path "a/b.cc" cached at offset 100, both fields become (100, 6) and nothing is
  // appended.
  if (w.cached_path && w.cached_path->text == text) {
    off = w.cached_path->off;
    len = w.cached_path->len;
    return Unit{};
  }
  // Taken before the append, as the current end is where the text will start.
  off = static_cast<uint32_t>(w.heap.length());
  if (auto r = w.heap.append(text); !r) return r;
  len = static_cast<uint32_t>(text.size());
  return Unit{};
}

Status<> append_node_row(GraphWriter& w, const NodeInput& in, const ExternalIdParts& eid) {
  uint32_t no, nl, po, pl, so, sl;
  // All three texts are stored before the first column grows. A failed append can thus leave
  // unused heap bytes behind, but never columns of different lengths.
  if (auto r = store_text(w, in.name, no, nl); !r) return r;
  if (auto r = store_text(w, in.path, po, pl); !r) return r;
  if (auto r = store_text(w, in.signature, so, sl); !r) return r;
  w.kind.push_back(in.kind);
  w.name_off.push_back(no);
  w.name_len.push_back(nl);
  w.path_off.push_back(po);
  w.path_len.push_back(pl);
  w.sig_off.push_back(so);
  w.sig_len.push_back(sl);
  w.content_hash.push_back(in.content_hash);
  w.eid_lo.push_back(eid.lo);
  w.eid_hi.push_back(eid.hi);
  w.flags.push_back(in.flags);
  w.span_start.push_back(in.span_start);
  w.span_end.push_back(in.span_end);
  return Unit{};
}

// Saturates instead of wrapping: 5,000,000,000 becomes 4,294,967,295, not a small offset that
// looks valid.
uint32_t clamp32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

}  // namespace

// Looks in the identity index, then in the runs, and adds a row only when both miss. For a known
// node the stored row stays as it is, texts, span, flags and hash column included; only the hash
// remembered in the index follows the input.
Result<uint64_t> canonical_hash(GraphWriter& w, const NodeInput& input) {
  CanonicalId id = canonical_id(input.path, input.key);
  if (auto it = w.identities.find(id); it != w.identities.end()) {
    it->second.second = input.content_hash;
    return it->second.first;
  }
  // Goes from the last run to the first, so the latest run that holds the id wins. The binary
  // search needs each run's ids sorted, with node_ids and content_hashes in the same order.
  for (auto run = w.runs.rbegin(); run != w.runs.rend(); ++run) {
    auto pos = std::lower_bound(run->ids.begin(), run->ids.end(), id);
    if (pos == run->ids.end() || *pos != id) continue;
    size_t i = static_cast<size_t>(pos - run->ids.begin());
    uint64_t node = run->node_ids[i];
    // The run itself is not changed. The new index entry shadows it, because the next lookup of
    // this id stops at the index.
    if (run->content_hashes[i] != input.content_hash) w.identities.emplace(id, std::pair{node, input.content_hash});
    return node;
  }
  if (w.next_node_id >= kMaxNodeCount) return fail_msg(node_limit_message(w.next_node_id + 1));
  uint64_t node = w.next_node_id;
  if (auto r = append_node_row(w, input, external_id_of(id)); !r) return fail(std::move(r).error());
  // Advanced only after the row is stored, so a failed append uses up no id.
  ++w.next_node_id;
  w.identities.emplace(id, std::pair{node, input.content_hash});
  return node;
}

namespace {

// The node of an outline item or member: its entry's texts and span under
// `key`; flag bit 0 when it is exported (an item) or public (a member).
NodeInput entry_node_input(std::string_view path, const OutlineEntry& e, std::string_view key, NodeKind kind,
                           bool exported) {
  NodeInput in;
  in.name = e.name;
  in.key = key;
  in.path = path;
  in.signature = e.signature;
  // The span is not part of the hash, so an item that merely moves within its file keeps it.
  in.content_hash = node_content_hash({key, e.signature});
  in.span_start = clamp32(e.start_byte);
  in.span_end = clamp32(e.end_byte);
  in.kind = static_cast<uint8_t>(kind);
  in.flags = exported ? 1 : 0;
  return in;
}

}  // namespace

// Adds one file's nodes and edges and returns a row for each outline element: the file first, then
// each item followed directly by its members. Edges are pushed whether or not the node is new, so
// a second call for the same file adds its edges again.
Result<std::vector<CanonicalRow>> compute_canonical_ids(GraphWriter& w, std::string_view path,
                                                        std::span<const OutlineItem> items) {
  uint32_t off = static_cast<uint32_t>(w.heap.length());
  if (auto r = w.heap.append(path); !r) return fail(std::move(r).error());
  // Set before any node is made, so that the rows added below share one copy of the path. It stays
  // in place until the next call replaces it.
  w.cached_path = CachedPath{std::string(path), off, static_cast<uint32_t>(path.size())};
  std::vector<CanonicalRow> rows;
  // One row for the file, one for each item and one for each member: two items with 3 and 0
  // members give 1 + 4 + 1 = 6.
  size_t want = 1;
  for (const auto& it : items) want += 1 + it.members.size();
  rows.reserve(want);

  NodeInput file;
  file.name = path;
  file.path = path;
  file.content_hash = node_content_hash({path});
  file.kind = static_cast<uint8_t>(NodeKind::File);
  file.flags = 1;
  auto file_node = canonical_hash(w, file);
  if (!file_node) return fail(std::move(file_node).error());
  // The widest possible range, so the file's row covers any byte offset.
  rows.push_back({0, UINT64_MAX, *file_node});

  for (const auto& item : items) {
    const OutlineEntry& e = item.entry;
    NodeKind kind = item.is_import ? NodeKind::Import : symbol_kind_table(e.symbol_type);
    std::string key = e.key.empty() ? item_key(e.name, kind, e.signature) : e.key;
    auto node = canonical_hash(w, entry_node_input(path, e, key, kind, item.is_exported));
    if (!node) return fail(std::move(node).error());
    writer_push_edge(w, static_cast<uint32_t>(*file_node), static_cast<uint32_t>(*node),
                     static_cast<uint16_t>(EdgeRelation::Defines));
    rows.push_back({e.start_byte, e.end_byte, *node});
    for (const auto& member : item.members) {
      const OutlineEntry& m = member.entry;
      NodeKind mk = symbol_kind_table(m.symbol_type);
      // A derived member key includes the owning item's name, which keeps members of the same name
      // in different items apart.
      std::string mkey = m.key.empty() ? member_key(e.name, m.name, mk, m.signature) : m.key;
      auto mnode = canonical_hash(w, entry_node_input(path, m, mkey, mk, member.is_public));
      if (!mnode) return fail(std::move(mnode).error());
      writer_push_edge(w, static_cast<uint32_t>(*node), static_cast<uint32_t>(*mnode),
                       static_cast<uint16_t>(member_relation_table(mk)));
      rows.push_back({m.start_byte, m.end_byte, *mnode});
    }
  }
  return rows;
}

// A row past the end is an empty optional, not an error. The views point into the heap, so in
// memory they are good only until the next append.
Result<std::optional<WriterNodeView>> writer_node_view(const GraphWriter& w, uint64_t row) {
  if (row >= w.node_count()) return std::optional<WriterNodeView>();
  auto heap = w.heap.bytes();
  if (!heap) return fail(std::move(heap).error());
  auto text = [&](uint32_t off, uint32_t len) -> std::optional<std::string_view> {
    // Added in 64 bits so the sum cannot wrap: 4,294,967,290 + 10 gives 4,294,967,300, where 32
    // bits would give 4 and pass the check.
    if (uint64_t{off} + len > heap->size()) return std::nullopt;
    std::string_view t = text_at(*heap, off, len);
    // Text that is not valid UTF-8 is shown as empty, whereas a range past the heap fails the
    // whole view.
    return is_valid_utf8(t) ? t : std::string_view();
  };
  auto name = text(w.name_off[row], w.name_len[row]);
  auto path = text(w.path_off[row], w.path_len[row]);
  auto signature = text(w.sig_off[row], w.sig_len[row]);
  if (!name || !path || !signature) return fail_msg("writer node text runs past the heap end (invariant)");
  WriterNodeView v;
  v.name = *name;
  v.path = *path;
  v.signature = *signature;
  v.row = row;
  v.kind = node_kind_from_byte(w.kind[row]);
  v.exported = (w.flags[row] & 1) != 0;
  return std::optional<WriterNodeView>(v);
}

void writer_push_edge(GraphWriter& w, uint32_t source, uint32_t target, uint16_t kind) {
  w.edge_src.push_back(source);
  w.edge_dst.push_back(target);
  w.edge_kind.push_back(kind);
}

// No exact reserve per batch: batches come many times, and growing to the
// exact size each time would copy the whole columns for every batch.
void writer_push_edges(GraphWriter& w, std::span<const std::tuple<uint32_t, uint32_t, uint16_t>> edges) {
  for (const auto& [s, t, k] : edges) writer_push_edge(w, s, t, k);
}

namespace {
template <class T>
void append_all(std::vector<T>& dst, const std::vector<T>& src) {
  dst.insert(dst.end(), src.begin(), src.end());
}
// For offsets and row numbers, which are relative to the shard they come from: with base 100, the
// values 0 and 7 become 100 and 107.
void append_rebased(std::vector<uint32_t>& dst, const std::vector<uint32_t>& src, uint32_t base) {
  size_t at = dst.size();
  dst.resize(at + src.size());
  uint32_t* out = dst.data() + at;
  for (size_t i = 0; i < src.size(); ++i) out[i] = src[i] + base;
}
}  // namespace

// Appends the shard's rows without looking up identities, so a node that both writers hold gets
// two rows, and dest's identity index and next_node_id stay as they were. Row r of the shard
// becomes row base + r, and the base is returned. The source heap must be readable, while dest may
// still be streaming.
Result<uint64_t> merge_writer_shard(GraphWriter& dest, const GraphWriter& source) {
  if (source.edge_src.size() != source.edge_dst.size() || source.edge_src.size() != source.edge_kind.size())
    return fail_msg("merged shard's edge columns differ in length (invariant)");
  const uint64_t base = dest.node_count();
  // Phrased as a subtraction so that adding two large counts cannot overflow.
  if (source.node_count() > kMaxNodeCount - base) return fail_msg(node_limit_message(base + source.node_count()));
  auto bytes = source.heap.bytes();
  if (!bytes) return fail(std::move(bytes).error());
  const auto heap_base = static_cast<uint32_t>(dest.heap.length());
  // The last step that can report a failure, placed before the first column changes, so a refused
  // merge leaves dest's rows and edges untouched.
  if (auto r = dest.heap.append(*bytes); !r) return fail(std::move(r).error());
  append_all(dest.kind, source.kind);
  append_rebased(dest.name_off, source.name_off, heap_base);
  append_all(dest.name_len, source.name_len);
  append_rebased(dest.path_off, source.path_off, heap_base);
  append_all(dest.path_len, source.path_len);
  append_rebased(dest.sig_off, source.sig_off, heap_base);
  append_all(dest.sig_len, source.sig_len);
  append_all(dest.content_hash, source.content_hash);
  append_all(dest.eid_lo, source.eid_lo);
  append_all(dest.eid_hi, source.eid_hi);
  append_all(dest.flags, source.flags);
  append_all(dest.span_start, source.span_start);
  append_all(dest.span_end, source.span_end);
  // Edge ends are row numbers and move by the node base, unlike the text offsets above, which move
  // by the heap base.
  const auto b32 = static_cast<uint32_t>(base);
  append_rebased(dest.edge_src, source.edge_src, b32);
  append_rebased(dest.edge_dst, source.edge_dst, b32);
  append_all(dest.edge_kind, source.edge_kind);
  return base;
}

// Releases the spare capacity that growth by push_back leaves behind; the values stay the same,
// but pointers into the columns may not survive.
void shrink_writer_columns(GraphWriter& w) {
  for (auto* v : {&w.edge_src, &w.edge_dst, &w.name_off, &w.name_len, &w.path_off, &w.path_len, &w.sig_off,
                  &w.sig_len, &w.span_start, &w.span_end})
    v->shrink_to_fit();
  w.edge_kind.shrink_to_fit();
  w.kind.shrink_to_fit();
  w.flags.shrink_to_fit();
  w.content_hash.shrink_to_fit();
  w.eid_lo.shrink_to_fit();
  w.eid_hi.shrink_to_fit();
  w.heap.shrink();
}

Status<> finalize_streamed_heap(GraphWriter& w) { return w.heap.finalize(); }

// Scans the rows in ascending order and overwrites, so a path held by several rows of kind 0 ends
// up with the highest one. An empty set returns before the heap is touched and so succeeds even
// while it is streaming.
Status<> file_paths_in_set(const GraphWriter& w, const std::unordered_set<std::string>& paths,
                           std::map<std::string, uint64_t>& out) {
  if (paths.empty()) return Unit{};
  auto heap = w.heap.bytes();
  if (!heap) return fail(std::move(heap).error());
  for (uint64_t i = 0; i < w.node_count(); ++i) {
    if (w.kind[i] != 0) continue;
    uint64_t off = w.path_off[i], len = w.path_len[i];
    // A range past the heap, like invalid UTF-8 below, leaves an empty path instead of failing the
    // scan as writer_node_view would.
    std::string_view p;
    if (off + len <= heap->size()) p = text_at(*heap, off, len);
    if (!is_valid_utf8(p)) p = {};
    if (auto it = paths.find(std::string(p)); it != paths.end()) out[*it] = i;
  }
  return Unit{};
}

}  // namespace tembic
