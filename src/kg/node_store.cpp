/*
 * Cuts a graph held as one segment and one string heap into per-bucket node slabs on disk, or
 * writes it as a flat pair of files, and reads the bucket table back. check_bucketed_save derives
 * row bounds and a file table from the File rows, and these become the BucketMap that save_nodes
 * takes. save_nodes drives save_bucketed_family through a NodeCodec, which builds slabs with
 * build_node_slab. Reading goes from read_node_toc_file through read_node_toc to
 * bucket_map_of_toc. Each save removes the other layout only after its own files are written.
 */
#include "kg/node_store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/atomic_file.h"
#include "base/byte_io.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/xxh3.h"
#include "kg/bucketed_family.h"
#include "kg/node_access.h"
#include "kg/store_conventions.h"
#include "segment/segment.h"

namespace tembic {
namespace {


// Copies rows [start, end) of one column into an owned vector, choosing the typed view by the
// element's size: 1, 4 or otherwise 8 bytes. The copy lets build_node_slab rewrite offsets without
// touching the segment.
template <class T>
Result<std::vector<T>> copy_range(const Segment& s, size_t column, uint64_t start, uint64_t end) {
  auto v = segment_column(s, column);
  if (!v) return fail_msg("column vanished mid-save");
  std::optional<std::span<const T>> slice;
  if constexpr (sizeof(T) == 1) slice = column_as_u8_slice(*v);
  else if constexpr (sizeof(T) == 4) slice = column_as_u32_slice(*v);
  else slice = column_as_u64_slice(*v);
  // Testing `start > end` as well as the upper limit keeps both iterators inside the view and in
  // order. `start` == `end` passes and gives an empty vector.
  if (!slice || start > end || end > slice->size()) return fail_msg("column not sliceable");
  return std::vector<T>(slice->begin() + start, slice->begin() + end);
}

std::optional<size_t> column_pos(const Segment& s, const char* name) { return find_segment_column(s, name); }


}  // namespace

Result<std::vector<uint8_t>> copy_u8_column_range(const Segment& s, size_t c, uint64_t a, uint64_t b) {
  return copy_range<uint8_t>(s, c, a, b);
}
Result<std::vector<uint32_t>> copy_u32_column_range(const Segment& s, size_t c, uint64_t a, uint64_t b) {
  return copy_range<uint32_t>(s, c, a, b);
}
Result<std::vector<uint64_t>> copy_u64_column_range(const Segment& s, size_t c, uint64_t a, uint64_t b) {
  return copy_range<uint64_t>(s, c, a, b);
}

// Finds the bucket bounds by walking the File rows (kind 0) in row order and hashing each path
// relative to `root`. It moves no rows, so the graph must already be sorted by bucket; one file
// whose bucket is lower than its predecessor's refuses the save.
Result<BucketPlan> check_bucketed_save(const KnowledgeGraph& g, std::string_view root, uint64_t file_count) {
  if (g.slabs.size() != 1) return fail_msg("bucketed save of an already-bucketed graph without a re-seal is unsupported");
  const Segment& s = g.slabs[0];
  auto kind_pos = column_pos(s, "kind");
  if (!kind_pos) return fail_msg("kind column unavailable for bucket bounds");
  auto kinds = column_as_u8_slice(*segment_column(s, *kind_pos));
  if (!kinds) return fail_msg("kind column unavailable for bucket bounds");
  const uint64_t n = s.row_count();
  std::vector<uint64_t> file_rows;
  for (uint64_t r = 0; r < n; ++r)
    if ((*kinds)[r] == 0) file_rows.push_back(r);

  BucketPlan plan;
  plan.bucket_count = bucket_count_for_files(file_count);
  const uint32_t B = plan.bucket_count;
  // There is one bound more than there are buckets, so bucket b is [bounds[b], bounds[b + 1]) even
  // for the last. The filler is overwritten: the file loop sets bounds up to the last bucket used
  // and the loop after it sets the rest.
  plan.bounds.assign(B + 1, UINT64_MAX);
  const NodeColumnTable& t = g.tables[0];
  std::optional<uint32_t> last;
  for (size_t i = 0; i < file_rows.size(); ++i) {
    const uint64_t k = file_rows[i];
    auto path = heap_str_of_row(g, 0, t.path_off, t.path_len, k);
    if (!path) return fail_msg("File node without a path");
    const uint64_t h = file_key(tree_relative_path(*path, root));
    const uint32_t bucket = bucket_of(h, B);
    // Only the bucket number is compared, so the order of files within one bucket is not checked
    // here.
    if (last && bucket < *last)
      return fail_msg("graph is not sealed in bucket-major canonical order — bucketed save refused");
    // The first file of a new bucket also closes the empty buckets skipped before it. With B = 4,
    // n = 12 and files at rows 0, 5 and 9 in buckets 1, 1 and 3, the bounds become 0, 0, 9, 9, 12:
    // buckets 0 and 2 are empty, and bucket 1 holds rows 0 to 8.
    if (!last || bucket > *last) {
      for (uint32_t b = last ? *last + 1 : 0; b <= bucket; ++b) plan.bounds[b] = k;
      last = bucket;
    }
    // A file owns its File row and the rows after it up to the next File row, or to the end of the
    // graph for the last one. Files at rows 5 and 9 give the first a count of 4.
    const uint64_t end = i + 1 < file_rows.size() ? file_rows[i + 1] : n;
    plan.files.push_back(FileTableEntry{h, k, static_cast<uint32_t>(end - k)});
  }
  for (uint32_t b = last ? *last + 1 : 0; b <= B; ++b) plan.bounds[b] = n;
  return plan;
}

// Without a request the result is a success holding a null map, so a caller has to test the
// pointer as well as the result.
Result<std::shared_ptr<const BucketMap>> bucket_map_for_save(const KnowledgeGraph& g,
                                                             const std::optional<BucketSaveRequest>& request) {
  if (!request) return std::shared_ptr<const BucketMap>();
  auto plan = check_bucketed_save(g, request->root, request->file_count);
  if (!plan) return fail(std::move(plan).error());
  return build_bucket_map(std::move(plan->bounds), std::move(plan->files), plan->bucket_count);
}

namespace {

// The positions of the node columns in a sealed graph's single segment,
// once the graph and the bucket bounds are checked.
Result<std::vector<size_t>> node_column_positions(const KnowledgeGraph& g, std::span<const uint64_t> bounds,
                                                  uint32_t B) {
  if (g.slabs.size() != 1) return fail_msg("bucketed save of an already-bucketed graph without a re-seal is unsupported");
  if (bounds.size() < uint64_t{B} + 1) return fail_msg("bucket bounds are short (invariant)");
  const Segment& s = g.slabs[0];
  std::vector<std::optional<size_t>> pos;
  for (const char* name : kNodeColumnNames) pos.push_back(column_pos(s, name));
  // These five are tested first so that the error can name the missing column; a gap among the
  // others gets the general message below.
  for (size_t c : {8, 9, 11, 12, 13})
    if (!pos[c]) return fail_msg(std::string("sealed segment missing ") + kNodeColumnNames[c]);
  std::vector<size_t> out;
  // The result keeps the order of kNodeColumnNames, and build_node_slab picks columns from it by
  // fixed index, 0 for `kind` up to 13 for `scc_size`. Reordering the names without changing those
  // indexes would mix up the columns.
  for (size_t c = 0; c < 14; ++c) {
    if (!pos[c]) return fail_msg("column vanished mid-save");
    out.push_back(*pos[c]);
  }
  return out;
}

// Bucket b's node slab, rows [bounds[b], bounds[b + 1]) of the segment.
Result<NodeSlabImage> build_node_slab(const KnowledgeGraph& g, std::span<const size_t> pos,
                                      std::span<const uint64_t> bounds, uint32_t b) {
  const Segment& s = g.slabs[0];
  const std::span<const uint8_t> heap = g.heaps[0].bytes();
  const uint64_t lo_row = bounds[b], hi_row = bounds[b + 1];
  // Checked before the subtraction that gives the row count, which would wrap around on reversed
  // bounds.
  if (lo_row > hi_row || hi_row > s.row_count()) return fail_msg("bucket bounds out of order (invariant)");
  auto kind = copy_u8_column_range(s, pos[0], lo_row, hi_row);
  Result<std::vector<uint32_t>> name_off = copy_u32_column_range(s, pos[1], lo_row, hi_row);
  Result<std::vector<uint32_t>> name_len = copy_u32_column_range(s, pos[2], lo_row, hi_row);
  Result<std::vector<uint32_t>> path_off = copy_u32_column_range(s, pos[3], lo_row, hi_row);
  Result<std::vector<uint32_t>> path_len = copy_u32_column_range(s, pos[4], lo_row, hi_row);
  Result<std::vector<uint32_t>> sig_off = copy_u32_column_range(s, pos[5], lo_row, hi_row);
  Result<std::vector<uint32_t>> sig_len = copy_u32_column_range(s, pos[6], lo_row, hi_row);
  auto content_hash = copy_u64_column_range(s, pos[7], lo_row, hi_row);
  auto eid_lo = copy_u64_column_range(s, pos[8], lo_row, hi_row);
  auto eid_hi = copy_u64_column_range(s, pos[9], lo_row, hi_row);
  auto flags = copy_u8_column_range(s, pos[10], lo_row, hi_row);
  auto span_start = copy_u32_column_range(s, pos[11], lo_row, hi_row);
  auto span_end = copy_u32_column_range(s, pos[12], lo_row, hi_row);
  auto scc = copy_u32_column_range(s, pos[13], lo_row, hi_row);
  // The columns are copied first and tested together here; the first failure in column order is
  // the one returned.
  for (const Error* e : {kind ? nullptr : &kind.error(), name_off ? nullptr : &name_off.error(),
                         name_len ? nullptr : &name_len.error(), path_off ? nullptr : &path_off.error(),
                         path_len ? nullptr : &path_len.error(), sig_off ? nullptr : &sig_off.error(),
                         sig_len ? nullptr : &sig_len.error(), content_hash ? nullptr : &content_hash.error(),
                         eid_lo ? nullptr : &eid_lo.error(), eid_hi ? nullptr : &eid_hi.error(),
                         flags ? nullptr : &flags.error(), span_start ? nullptr : &span_start.error(),
                         span_end ? nullptr : &span_end.error(), scc ? nullptr : &scc.error()})
    if (e) return fail(*e);

  const uint64_t rows = hi_row - lo_row;
  // The range spans exactly the bucket's own non-empty texts (a bucket
  // whose texts are all empty gets an empty range), so in a graph sealed in
  // bucket-major order each heap slab holds only its bucket's strings.
  uint64_t lo = rows == 0 ? 0 : heap.size(), hi = 0;
  // Pointers to the copied columns let the two passes below treat name, path and signature alike
  // and rewrite the offsets in place.
  std::vector<uint32_t>* offs[3] = {&*name_off, &*path_off, &*sig_off};
  std::vector<uint32_t>* lens[3] = {&*name_len, &*path_len, &*sig_len};
  for (int c = 0; c < 3; ++c)
    for (uint64_t r = 0; r < rows; ++r) {
      uint32_t len = (*lens[c])[r];
      // An empty text's offset carries no meaning, so it must not widen the range.
      if (len == 0) continue;
      uint64_t off = (*offs[c])[r];
      lo = std::min(lo, off);
      // `off` is 64 bits wide, so the sum cannot wrap even when offset and length are both near
      // the 32-bit limit.
      hi = std::max(hi, off + len);
    }
  // When rows exist but none has text, `lo` is still the heap size and `hi` is 0; this turns them
  // into an empty range instead of a negative length.
  if (hi < lo) hi = lo;
  if (hi > heap.size()) return fail_msg("node text outside the string heap");
  // Offsets become relative to the bucket's own heap file. Texts at 100 (length 5) and 105 (length
  // 7) give the range [100, 112), offsets 0 and 5, and a heap of 12 bytes. The subtraction cannot
  // go below zero, since `lo` is the smallest offset of a non-empty text. Writing 0 for empty
  // texts keeps stale offsets from changing the slab's bytes and hash.
  for (int c = 0; c < 3; ++c)
    for (uint64_t r = 0; r < rows; ++r)
      (*offs[c])[r] = (*lens[c])[r] == 0 ? 0 : static_cast<uint32_t>((*offs[c])[r] - lo);

  SegmentBuilder sb;
  bool ok = segment_add_u8_column(sb, "kind", *kind).ok() && segment_add_u32_column(sb, "name_off", *name_off).ok() &&
            segment_add_u32_column(sb, "name_len", *name_len).ok() &&
            segment_add_u32_column(sb, "path_off", *path_off).ok() &&
            segment_add_u32_column(sb, "path_len", *path_len).ok() &&
            segment_add_u32_column(sb, "sig_off", *sig_off).ok() &&
            segment_add_u32_column(sb, "sig_len", *sig_len).ok() &&
            segment_add_u64_column(sb, "content_hash", *content_hash).ok() &&
            segment_add_u64_column(sb, "eid_lo", *eid_lo).ok() && segment_add_u64_column(sb, "eid_hi", *eid_hi).ok() &&
            segment_add_u8_column(sb, "flags", *flags).ok() &&
            segment_add_u32_column(sb, "span_start", *span_start).ok() &&
            segment_add_u32_column(sb, "span_end", *span_end).ok() &&
            segment_add_u32_column(sb, "scc_size", *scc).ok();
  if (!ok) return fail_msg("bucket slab build failed");
  auto image = build_segment(sb);
  if (!image) return fail_msg("bucket slab build failed");
  NodeSlabImage img;
  img.image = std::move(*image);
  img.image_hash = XXH3_64bits(img.image.data(), img.image.size());
  img.heap_lo = lo;
  img.heap_hi = hi;
  img.heap_len = hi - lo;
  // The bucket's texts are hashed in place in the graph's heap and not copied. `heap_lo` and
  // `heap_hi` are positions in that whole heap, unlike the rebased offsets in the slab.
  img.heap_hash = XXH3_64bits(heap.data() + lo, hi - lo);
  img.rows = static_cast<uint32_t>(rows);
  return img;
}

// Node slabs: per bucket a column segment (file 0) and its heap range (file 1).
class NodeCodec {
 public:
  using Entry = NodeTocEntry;
  // The graph, the positions and the map are borrowed and must outlive the codec. Each bucket gets
  // its own image slot up front.
  NodeCodec(const KnowledgeGraph& g, std::span<const size_t> pos, const BucketMap& map)
      : g_(g), pos_(pos), map_(map), images_(map.bucket_count()) {}

  // Must run for a bucket before `bytes` or `release`, which read the slot it fills. It writes no
  // slot but its own.
  Result<Entry> encode(uint32_t b) {
    auto img = build_node_slab(g_, pos_, map_.bases(), b);
    if (!img) return fail(std::move(img).error());
    images_[b] = std::move(*img);
    return images_[b].toc_entry();
  }
  // Answers from the table entry alone, so it needs no built image and also works for entries that
  // `parse` returned.
  SlabFile file(const Entry& e, size_t f) const {
    return f == 0 ? SlabFile{e.node_len, e.node_hash} : SlabFile{e.heap_len, e.heap_hash};
  }
  // The bytes are borrowed: the slab's view is valid only until `release` frees that image, while
  // the heap's view points into the graph.
  SlabBytes bytes(uint32_t b, size_t f) const {
    const NodeSlabImage& img = images_[b];
    return SlabBytes::borrowed(f == 0 ? std::span<const uint8_t>(img.image)
                                      : g_.heaps[0].bytes().subspan(img.heap_lo, img.heap_len));
  }
  // The bucket's texts leave resident memory too: a mapped heap of a large
  // tree is read once here, bucket by bucket.
  void release(uint32_t b) {
    // Swapping with an empty vector gives the memory back, which `clear` need not do. The slot's
    // other fields stay, and the next line still uses its heap range.
    std::vector<uint8_t>().swap(images_[b].image);
    g_.heaps[0].drop_resident(images_[b].heap_lo, images_[b].heap_len);
  }
  uint64_t rows(const Entry& e) const { return e.rows; }
  // The header counts every node of the graph.
  uint64_t total_rows() const { return g_.node_count; }
  void put(ByteWriter& w, const Entry& e) const { NodeTocRecord::put(w, e); }
  // Goes through the full table reader, so a damaged file table also rejects the entries, although
  // only the entries are returned.
  std::optional<std::vector<Entry>> parse(std::span<const uint8_t> bytes) const {
    auto toc = read_node_toc(bytes);
    if (!toc) return std::nullopt;
    return std::move(toc->entries);
  }
  // The file table, after the records.
  void put_tail(ByteWriter& w) const { put_file_table(w, map_.files()); }

 private:
  const KnowledgeGraph& g_;
  std::span<const size_t> pos_;
  const BucketMap& map_;
  std::vector<NodeSlabImage> images_;
};

}  // namespace

const FamilyToc& node_toc_format() {
  static const FamilyToc toc{store_family("nodes"), kNodeTocMagic, kNodeTocVersion, kMaxNodeTocBytes};
  return toc;
}

// Writes an 8-byte count and then 20 bytes per file, so two files take 48 bytes. read_node_toc
// reads the fields back in this order, and the two must change together.
void put_file_table(ByteWriter& w, std::span<const FileTableEntry> files) {
  w.u64(files.size());
  for (const auto& f : files) {
    w.u64(f.key);
    w.u64(f.first_row);
    w.u32(f.rows);
  }
}

// Keeps the slab images of the whole graph in memory at once, whereas the codec can release them
// bucket by bucket. If a bucket fails, the error is returned and no partial list.
Result<std::vector<NodeSlabImage>> build_node_slabs(const KnowledgeGraph& g, std::span<const uint64_t> bounds,
                                                    uint32_t B) {
  auto pos = node_column_positions(g, bounds, B);
  if (!pos) return fail(std::move(pos).error());
  std::vector<NodeSlabImage> out(B);
  auto built = for_each_bucket(B, nullptr, [&](uint32_t b) -> Status<> {
    auto img = build_node_slab(g, *pos, bounds, b);
    if (!img) return fail(std::move(img).error());
    out[b] = std::move(*img);
    return Unit{};
  });
  if (!built) return fail(std::move(built).error());
  return out;
}

// `entries` must hold exactly `bucket_count` records: the header stores the count, and the reader
// uses it to compute where the file table begins.
std::vector<uint8_t> encode_node_toc(const NodeToc& toc) {
  ByteWriter w;
  w.reserve(kTocHeaderSize + NodeTocRecord::kSize * toc.entries.size() + 8 + kFileTableRecordSize * toc.files.size());
  const FamilyToc& format = node_toc_format();
  put_toc_header(w, TocHeader{format.magic, format.version, toc.bucket_count, toc.total_rows});
  for (const auto& e : toc.entries) NodeTocRecord::put(w, e);
  put_file_table(w, toc.files);
  return w.take();
}

std::optional<NodeToc> read_node_toc(std::span<const uint8_t> bytes) {
  auto h = read_toc_header(bytes);
  // The count is bounded before it is used to compute a position in the bytes.
  if (!h || h->bucket_count < 1 || h->bucket_count > kMaxBuckets) return std::nullopt;
  auto entries = read_toc_records<NodeTocRecord>(bytes, kNodeTocMagic, kNodeTocVersion);
  if (!entries) return std::nullopt;
  NodeToc toc;
  toc.bucket_count = h->bucket_count;
  toc.total_rows = h->total_rows;
  toc.entries = std::move(*entries);
  ByteReader r(bytes);
  r.seek(kTocHeaderSize + NodeTocRecord::kSize * toc.bucket_count);
  uint64_t F = 0;
  // Each file has at least its own File row, so a table with more files than rows cannot be valid.
  if (!r.u64(F) || F > toc.total_rows) return std::nullopt;
  // The table's size is checked against the bytes left before the resize, so a damaged count
  // cannot cause a huge allocation. Bytes after the table are accepted.
  auto need = checked_mul(F, kFileTableRecordSize);
  if (!need || *need > r.remaining()) return std::nullopt;
  toc.files.resize(F);
  uint64_t prev = 0;
  for (auto& f : toc.files) {
    r.u64(f.key);
    r.u64(f.first_row);
    r.u32(f.rows);
    // Files must come in row order; equal first rows pass.
    if (f.first_row < prev) return std::nullopt;
    prev = f.first_row;
    // The first test guards the subtraction in the second. With 100 rows in total, a file at row
    // 90 may have 10 rows but not 11.
    if (f.first_row > toc.total_rows || f.rows > toc.total_rows - f.first_row) return std::nullopt;
  }
  return toc;
}

// Returns an owned copy cut off at the end of the file table, so trailing bytes are dropped and
// the mapping can go away. It does not validate the table; that is left to read_node_toc.
std::optional<std::vector<uint8_t>> read_node_toc_file(const std::string& gen_dir) {
  auto m = map_file_no_follow(path_join(gen_dir, "nodes/toc.bin"), kMaxNodeTocBytes);
  if (!m) return std::nullopt;
  const std::span<const uint8_t> bytes = m->bytes();
  // How far the table reaches, as far as its header and file count tell;
  // where they do not, the part read_node_toc refuses it by.
  uint64_t end = kTocHeaderSize;
  if (auto h = read_toc_header(bytes); h && h->bucket_count >= 1 && h->bucket_count <= kMaxBuckets) {
    const uint64_t count_at = kTocHeaderSize + NodeTocRecord::kSize * h->bucket_count;
    end = count_at + 8;
    const std::optional<uint64_t> F = read_le_at<uint64_t>(bytes, count_at);
    // A file count above the row total, or one whose size overflows, leaves `end` just past the
    // count. That is enough for read_node_toc to see the count and refuse it.
    const std::optional<uint64_t> table = F && *F <= h->total_rows ? checked_mul(*F, kFileTableRecordSize) : std::nullopt;
    if (table) end = checked_add(end, *table).value_or(end);
  }
  // A truncated file can be shorter than its header claims, and the copy must stop at the bytes
  // that exist.
  end = std::min<uint64_t>(end, bytes.size());
  return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end));
}

// Null stands for a missing, unreadable or malformed table alike; the caller cannot tell them
// apart.
std::shared_ptr<const BucketMap> read_bucket_map(const std::string& gen_dir) {
  auto bytes = read_node_toc_file(gen_dir);
  if (!bytes) return nullptr;
  auto toc = read_node_toc(*bytes);
  if (!toc) return nullptr;
  return bucket_map_of_toc(std::move(*toc));
}

std::shared_ptr<const BucketMap> bucket_map_of_toc(NodeToc toc) {
  std::vector<uint64_t> bases(toc.bucket_count + 1, 0);
  // A running sum turns row counts into bounds: counts 3, 0 and 4 give 0, 3, 3, 7. `entries` must
  // have a record for each bucket.
  for (uint32_t b = 0; b < toc.bucket_count; ++b) bases[b + 1] = bases[b] + toc.entries[b].rows;
  return build_bucket_map(std::move(bases), std::move(toc.files), toc.bucket_count);
}

Result<uint64_t> save_nodes(const KnowledgeGraph& g, const std::string& gen_dir, const BucketMap& map,
                            const std::optional<std::string>& prev_gen_dir, const StopRequest* stop) {
  const uint32_t B = map.bucket_count();
  auto pos = node_column_positions(g, map.bases(), B);
  if (!pos) return fail(std::move(pos).error());
  NodeCodec codec(g, *pos, map);
  auto saved = save_bucketed_family(codec, node_toc_format(), B, gen_dir, prev_gen_dir, stop);
  // A failed save returns here, before the flat files are removed, so an earlier flat store in the
  // directory stays.
  if (!saved) return fail(std::move(saved).error());

  (void)remove_file_no_follow(path_join(gen_dir, "nodes.tseg"));
  (void)remove_file_no_follow(path_join(gen_dir, "strings.heap"));
  // The slab images were released as they were written: the digest reads
  // them back in bucket order.
  return node_store_digest(gen_dir, B);
}

// Streams the slab files through one hash in bucket order, mapping one at a time. The value covers
// the `.tseg` files only; a text counts through its stored offset and length, not through its heap
// bytes.
Result<uint64_t> node_store_digest(const std::string& gen_dir, uint32_t bucket_count) {
  const std::string dir = path_join(gen_dir, "nodes");
  Xxh3Stream digest;
  for (uint32_t b = 0; b < bucket_count; ++b) {
    auto m = MappedFile::open(path_join(dir, slab_name(b, ".tseg")));
    if (!m) return fail_msg(m.error().message);
    digest.bytes(m->bytes().data(), m->size());
  }
  return xxh3_state_digest(digest);
}

Status<> save_nodes_flat(const KnowledgeGraph& g, const std::string& gen_dir) {
  if (g.slabs.size() != 1)
    return fail_msg("flat save of a bucketed-loaded graph is unsupported; re-seal before persisting");
  const std::string tseg = path_join(gen_dir, "nodes.tseg");
  if (auto r = replace_file(tseg, g.slabs[0].backing.bytes()); !r) return r;

  const std::string heap_final = path_join(gen_dir, "strings.heap");
  const std::string heap_tmp = path_join(gen_dir, "strings.heap.tmp");
  // The conditional yields a temporary string in both cases, and binding it to a const reference
  // keeps it alive to the end of the function.
  const std::string& backing_file = g.heap_files.empty() ? std::string() : g.heap_files[0];
  auto same_file = [](const std::string& a, const std::string& b) {
    return !a.empty() && entry_type(a) == EntryType::Regular && same_file_path(a, b);
  };
  if (!backing_file.empty() && same_file(backing_file, heap_tmp)) {
    // The heap was streamed into this directory: move it into place.
    if (auto r = fsync_file(heap_tmp); !r) return r;
    // The sync comes first so that the final name does not point at data still unwritten. The
    // rename replaces an existing heap in one step and avoids copying the texts.
    if (::rename(heap_tmp.c_str(), heap_final.c_str()) != 0)
      return fail_msg("cannot rename " + heap_tmp + ": " + std::strerror(errno));
  } else if (!(!backing_file.empty() && same_file(backing_file, heap_final))) {
    // Skipped when the graph's heap is already backed by the final file, which then stays as it
    // is.
    if (auto r = replace_file(heap_final, g.heaps[0].bytes()); !r) return r;
  }

  // Comes last, so a failure in writing either flat file leaves the bucketed store in place.
  remove_bucketed_family(gen_dir, store_family("nodes"));
  return Unit{};
}

}  // namespace tembic
