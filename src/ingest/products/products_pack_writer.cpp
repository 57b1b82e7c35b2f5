/*
 * Builds the products pack of a new generation from a plan of files, a spool of fresh product
 * bytes and, for reused files, the previous generation's pack. Both writers sort the plan, copy
 * the product bytes into pack records and remember where each product landed; the index or table
 * of contents is then written from those remembered lines, so it has to come after the records.
 * Once it is finished, the files of the other layout are deleted and the directory is synced. The
 * bucketed writer can also carry a whole bucket file over from the previous pack instead of
 * copying its records.
 */
#include "ingest/products/products_pack_writer.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "base/buffered_writer.h"
#include "base/byte_io.h"
#include "base/decimal.h"
#include "base/env.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/utf8.h"
#include "base/xxh3.h"

namespace tembic {

namespace {

constexpr const char* kOutOfBounds = "appended pack entry out of bounds";
constexpr const char* kVanished = "reused pack entry vanished from prior pack";

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One entry of an index or table of contents, as written.
struct IndexLine {
  // The path as the pack stores it: the build's own path in the flat layout, the tree-relative
  // path in the bucketed one.
  std::string path;
  uint64_t product_offset;
  uint32_t product_length;
};

// A pack file being written, with the XXH3-64 of every byte written.
class PackFileWriter {
 public:
  // The digest starts with the first byte written, so it covers the file's header as well as its
  // records.
  static Result<PackFileWriter> create(const std::string& path) {
    auto w = BufferedFileWriter::create(path, path + ".tmp", BufferedFileWriter::kDefaultCapacity, FileFlush::ByCommit);
    if (!w) return fail(std::move(w).error());
    PackFileWriter out;
    out.w_ = std::make_unique<BufferedFileWriter>(std::move(*w));
    out.digest_ = std::make_unique<Xxh3Stream>();
    return out;
  }

  // The other write methods all end here, which keeps the digest in step with the file. After a
  // failed write the two may differ, so callers stop at the first error.
  Status<> bytes(std::span<const uint8_t> b) {
    digest_->bytes(b.data(), b.size());
    return w_->write(b);
  }
  Status<> text(std::string_view s) { return bytes(as_bytes(s)); }
  Status<> u32(uint32_t v) {
    uint8_t b[4];
    std::memcpy(b, &v, 4);
    return bytes(b);
  }
  Status<> u64(uint64_t v) {
    uint8_t b[8];
    std::memcpy(b, &v, 8);
    return bytes(b);
  }

  // A pack record; the offset of its product bytes is returned in `product_at`.
  Status<> record(std::string_view path, std::span<const uint8_t> product, uint64_t& product_at) {
    // Both lengths are stored as u32. Refusing larger ones here, before the record's first byte,
    // also means that the casts of the same sizes in the index lines lose nothing.
    if (path.size() > UINT32_MAX || product.size() > UINT32_MAX)
      return fail_msg("pack entry too large: " + std::string(path));
    if (auto s = u32(static_cast<uint32_t>(path.size())); !s) return s;
    if (auto s = text(path); !s) return s;
    if (auto s = u32(static_cast<uint32_t>(product.size())); !s) return s;
    // Taken after both lengths and the path, so it points at the product itself. For the first
    // record of a flat pack, with an 8-byte header and the path "a.c", it is 8 + 4 + 3 + 4 = 19.
    product_at = w_->size();
    return bytes(product);
  }

  uint64_t size() const { return w_->size(); }
  uint64_t digest() const { return digest_->digest(); }
  Status<> finish() { return w_->finish(); }

 private:
  std::unique_ptr<BufferedFileWriter> w_;
  std::unique_ptr<Xxh3Stream> digest_;
};

// A plan entry's product bytes: from the spool, or from the previous pack.
Result<std::span<const uint8_t>> product_of(const PackPlanEntry& e, std::span<const uint8_t> spool,
                                            const ProductPack* previous) {
  // The span returned is borrowed from the spool or the previous pack, so both must stay mapped
  // until the record is written. The range is checked first because subspan does not check it.
  if (e.spooled) {
    if (!range_fits(e.spooled->offset, e.spooled->length, spool.size())) return fail_msg(kOutOfBounds);
    return spool.subspan(e.spooled->offset, e.spooled->length);
  }
  if (!previous) return fail_msg(kVanished);
  // The lookup takes the build's path and leaves the stored form to the previous pack, so products
  // can be reused across a change of layout.
  auto bytes = pack_product_bytes(*previous, e.path);
  if (!bytes) return fail_msg(kVanished);
  return *bytes;
}

// The spool is read in pack order, not in the order it was written, and the
// pages read would stay resident until it is unmapped (a large tree's spool
// is as big as the rest of the build's memory): every this many bytes read,
// they are let go.
constexpr uint64_t kSpoolResidentBytes = uint64_t{64} << 20;

// Call this only after the product has been written out, since its span lies in the pages being
// let go. With reads of 40 MiB and then 30 MiB the sum reaches 70 MiB, the pages are dropped and
// counting restarts at 0.
void note_spool_read(const MappedFile& spool, uint64_t& since_drop, uint64_t n) {
  since_drop += n;
  if (since_drop < kSpoolResidentBytes) return;
  spool.drop_resident();
  since_drop = 0;
}

// "<u32 decimal>" + `ext`: the bucket number, or nothing.
std::optional<uint32_t> numbered_name(std::string_view name, std::string_view ext) {
  // A bare ".pack" has no number and is refused. "0003.pack.tmp" does not end in ".pack", so a
  // temporary file is matched only when its full extension is asked for.
  if (!is_valid_utf8(name) || !name.ends_with(ext) || name.size() == ext.size()) return std::nullopt;
  return parse_u32_decimal(name.substr(0, name.size() - ext.size()));
}

// Deletes the bucketed layout's files (only names its writer writes), then
// the `products` directory if that left it empty. Failures are ignored.
void remove_bucketed_layout(const std::string& out_dir) {
  const std::string products = path_join(out_dir, "products");
  EntryType t = entry_type(products);
  // Only the link is removed; the directory it points to is neither listed nor changed.
  if (t == EntryType::Symlink) {
    (void)remove_file_no_follow(products);
    return;
  }
  if (t != EntryType::Directory) return;
  if (auto names = list_dir(products)) {
    for (const std::string& name : *names) {
      // Files with other names are kept, and the directory then stays as well.
      if (name == "toc.bin" || name == "toc.bin.tmp" || numbered_name(name, ".pack") ||
          numbered_name(name, ".pack.tmp"))
        (void)remove_file_no_follow(path_join(products, name));
    }
  }
  (void)remove_empty_dir(products);
}

// Gives 1 for 0, 8 for 5 and 8 for 8. The argument must not exceed 2^31: beyond that the shift
// would wrap to 0 and the loop would not end. The one caller passes at most kMaxBuckets.
uint32_t next_power_of_two(uint64_t v) {
  uint32_t p = 1;
  while (p < v) p <<= 1;
  return p;
}

}  // namespace

uint32_t pack_bucket_count(uint64_t entries) {
  if (auto text = env_text("TEMBIC_PACK_BUCKETS")) {
    // The cap is tested before rounding, which keeps the argument of next_power_of_two small. Zero
    // or text that is no number falls through to the count derived from the entries.
    if (auto v = parse_u32_decimal(*text); v && *v >= 1)
      return *v > kMaxBuckets ? kMaxBuckets : next_power_of_two(*v);
  }
  return bucket_count_for_files(entries);
}

Status<> write_flat_pack(const PackWriterContext& ctx, std::vector<PackPlanEntry> plan, const std::string& spool_path) {
  std::sort(plan.begin(), plan.end(), [](const PackPlanEntry& a, const PackPlanEntry& b) { return a.path < b.path; });
  auto spool_map = MappedFile::open(spool_path);
  if (!spool_map) return fail(std::move(spool_map).error());
  std::span<const uint8_t> spool = spool_map->bytes();

  const std::string pack_path = path_join(ctx.out_dir, "products.pack");
  auto pack = PackFileWriter::create(pack_path);
  if (!pack) return fail(std::move(pack).error());
  if (auto s = pack->text(kFlatPackMagic); !s) return s;
  if (auto s = pack->u32(kFlatPackVersion); !s) return s;
  std::vector<IndexLine> lines;
  lines.reserve(plan.size());
  uint64_t spool_read = 0;
  for (PackPlanEntry& e : plan) {
    // Leaving before finish() means the pack has not yet taken its final name.
    if (stop_raised(ctx.stop)) return fail_msg(kInterruptedText);
    auto product = product_of(e, spool, ctx.previous.get());
    if (!product) return fail(std::move(product).error());
    uint64_t at = 0;
    if (auto s = pack->record(e.path, *product, at); !s) return s;
    if (e.spooled) note_spool_read(*spool_map, spool_read, product->size());
    // The path is moved out of the plan, so this must follow the last use of the entry's path.
    lines.push_back({std::move(e.path), at, static_cast<uint32_t>(product->size())});
  }
  if (auto s = pack->finish(); !s) return s;
  // The spool is unmapped before it is deleted. From here on only the lines are needed, as the
  // product bytes are already in the pack.
  spool_map = MappedFile();
  (void)remove_file_no_follow(spool_path);

  auto pack_len = regular_file_size(pack_path);
  if (!pack_len) return fail_msg("cannot read the size of " + pack_path);
  auto idx = PackFileWriter::create(path_join(ctx.out_dir, "products.idx"));
  if (!idx) return fail(std::move(idx).error());
  // From here `s` keeps the first failure and each later write runs only while it is still good.
  // The index header takes 4 + 4 + 8 + 8 = 24 bytes, the pack's length and the entry count
  // included.
  Status<> s = idx->text(kFlatIndexMagic);
  if (s) s = idx->u32(kFlatIndexVersion);
  if (s) s = idx->u64(*pack_len);
  if (s) s = idx->u64(lines.size());
  for (size_t i = 0; s && i < lines.size(); ++i) {
    s = idx->u32(static_cast<uint32_t>(lines[i].path.size()));
    if (s) s = idx->text(lines[i].path);
    if (s) s = idx->u64(lines[i].product_offset);
    if (s) s = idx->u32(lines[i].product_length);
  }
  if (s) s = idx->finish();
  if (!s) return s;

  // Done only after both flat files are finished, so an earlier failure leaves the old layout in
  // place. It cannot be left out: open_products tries the bucketed layout first and would go on
  // finding the old one.
  remove_bucketed_layout(ctx.out_dir);
  return fsync_dir(ctx.out_dir);
}

namespace {

// The previous pack's entries per bucket (key map first, then overflow),
// each bucket stably sorted by path; entries with non-UTF-8 paths left out.
std::vector<std::vector<IndexLine>> previous_entries_by_bucket(const ProductPack& prev, uint32_t buckets) {
  std::vector<std::vector<IndexLine>> out(buckets);
  auto add = [&](std::span<const PackEntry> entries) {
    for (const PackEntry& e : entries) {
      // The result has one list per bucket, so an entry with a higher bucket number has no place
      // in it.
      if (e.bucket >= buckets) continue;
      std::string_view path = prev.entry_path(e);
      if (!is_valid_utf8(path)) continue;
      out[e.bucket].push_back({std::string(path), e.product_offset, e.product_length});
    }
  };
  add(prev.map_entries());
  add(prev.overflow_entries());
  for (auto& lines : out)
    std::stable_sort(lines.begin(), lines.end(), [](const IndexLine& a, const IndexLine& b) { return a.path < b.path; });
  return out;
}

}  // namespace

Status<> write_bucketed_pack(const PackWriterContext& ctx, std::vector<PackPlanEntry> plan,
                             const std::string& spool_path, const std::string& tree_root) {
  const uint32_t bucket_count = pack_bucket_count(plan.size());
  const std::string products = path_join(ctx.out_dir, "products");
  // Replaced by a real directory, or the bucket files would be written to wherever the link leads.
  if (entry_type(products) == EntryType::Symlink) (void)remove_file_no_follow(products);
  if (auto s = make_dirs(products); !s) return s;

  struct Item {
    uint32_t bucket;
    // `rel` and `entry` borrow from the plan, which must not be sorted, resized or moved from
    // while items are in use.
    std::string_view rel;
    const PackPlanEntry* entry;
  };
  std::vector<Item> items;
  items.reserve(plan.size());
  for (const PackPlanEntry& e : plan) {
    std::string_view rel = tree_relative_path(e.path, tree_root);
    items.push_back({bucket_of(file_key(rel), bucket_count), rel, &e});
  }
  // Grouping by bucket first makes each bucket one contiguous run, so the loop below passes over
  // the items once.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.bucket != b.bucket ? a.bucket < b.bucket : a.rel < b.rel;
  });

  auto spool_map = MappedFile::open(spool_path);
  if (!spool_map) return fail_msg("pack spool vanished before publish");
  std::span<const uint8_t> spool = spool_map->bytes();

  const ProductPack* prev = ctx.previous.get();
  // Bucket numbers mean the same in both packs only when the counts are equal. The records exist
  // only if the previous pack was opened through its table of contents.
  const bool may_carry = prev && prev->bucket_records() && prev->bucket_records()->size() == bucket_count;
  const bool same_dir = may_carry && same_directory(prev->generation_dir(), ctx.out_dir);
  std::vector<std::vector<IndexLine>> prev_lines;
  if (may_carry) prev_lines = previous_entries_by_bucket(*prev, bucket_count);

  std::vector<PackBucketRecord> records(bucket_count);
  std::vector<std::vector<IndexLine>> lines(bucket_count);
  size_t at = 0;
  uint64_t spool_read = 0;
  for (uint32_t b = 0; b < bucket_count; ++b) {
    if (stop_raised(ctx.stop)) return fail_msg(kInterruptedText);
    // A bucket without items gives an empty run. It still gets a file, holding just the 12-byte
    // header, unless an equally empty one is carried.
    size_t end = at;
    while (end < items.size() && items[end].bucket == b) ++end;
    std::span<const Item> run(items.data() + at, end - at);
    at = end;
    const std::string name = bucket_file_name(b);
    const std::string target = path_join(products, name);

    if (may_carry) {
      const PackBucketRecord& rec = (*prev->bucket_records())[b];
      // All files reused and an equal count together mean that nothing was added, changed or
      // removed. With 3 reused files and 4 previous entries, one file has gone and the bucket is
      // rewritten.
      bool all_reused = std::all_of(run.begin(), run.end(), [](const Item& i) { return !i.entry->spooled; });
      // A bucket whose contents no longer match their digest is rewritten,
      // not carried on.
      if (all_reused && rec.entry_count == run.size() && prev->bucket_intact(b)) {
        bool carried = false;
        if (same_dir) {
          // The target is already the previous pack's own file, so it is kept where it is;
          // removing and linking it would delete the source.
          carried = regular_file_size(target) == rec.file_length;
        } else {
          (void)remove_file_no_follow(target);
          const std::string from = path_join(path_join(prev->generation_dir(), "products"), name);
          // A hard link cannot replace an existing name, hence the removal above. If linking
          // fails, as between file systems, the bucket is written out below.
          if (hard_link_no_follow(from, target)) carried = regular_file_size(target) == rec.file_length;
        }
        if (carried) {
          records[b] = rec;
          // The file is byte for byte the same, so the old product offsets still hold.
          lines[b] = std::move(prev_lines[b]);
          continue;
        }
      }
    }

    auto w = PackFileWriter::create(target);
    if (!w) return fail(std::move(w).error());
    Status<> s = w->text(kBucketMagic);
    if (s) s = w->u32(kBucketVersion);
    if (s) s = w->u32(b);
    for (size_t i = 0; s && i < run.size(); ++i) {
      auto product = product_of(*run[i].entry, spool, prev);
      if (!product) return fail(std::move(product).error());
      uint64_t product_at = 0;
      s = w->record(run[i].rel, *product, product_at);
      if (s && run[i].entry->spooled) note_spool_read(*spool_map, spool_read, product->size());
      if (s) lines[b].push_back({std::string(run[i].rel), product_at, static_cast<uint32_t>(product->size())});
    }
    if (!s) return s;
    // Size and digest are read after the last record and cover the header too. One record with
    // path "a.c" and a 10-byte product gives a file length of 12 + 4 + 3 + 4 + 10 = 33.
    records[b] = {w->size(), w->digest(), static_cast<uint32_t>(run.size())};
    if (auto f = w->finish(); !f) return f;
  }

  spool_map = MappedFile();
  (void)remove_file_no_follow(spool_path);

  // Counted over the lines, carried buckets included, because those are the rows that follow the
  // bucket records.
  uint64_t total = 0;
  for (const auto& l : lines) total += l.size();
  auto toc = PackFileWriter::create(path_join(products, "toc.bin"));
  if (!toc) return fail(std::move(toc).error());
  ByteWriter head;
  put_toc_header(head, TocHeader{toc_magic(kTocMagic), kTocVersion, bucket_count, total});
  for (const PackBucketRecord& rec : records) PackTocRecord::put(head, rec);
  Status<> s = toc->bytes(head.buffer());
  // The rows carry no bucket number. Which bucket a row belongs to follows from the entry counts
  // in the bucket records, so rows must be written in bucket order.
  for (size_t b = 0; s && b < lines.size(); ++b) {
    for (size_t i = 0; s && i < lines[b].size(); ++i) {
      const IndexLine& l = lines[b][i];
      s = toc->u32(static_cast<uint32_t>(l.path.size()));
      if (s) s = toc->text(l.path);
      if (s) s = toc->u64(l.product_offset);
      if (s) s = toc->u32(l.product_length);
    }
  }
  if (s) s = toc->finish();
  if (!s) return s;

  (void)remove_file_no_follow(path_join(ctx.out_dir, "products.pack"));
  (void)remove_file_no_follow(path_join(ctx.out_dir, "products.idx"));

  // Bucket files of an earlier, larger bucket count and leftovers of
  // interrupted writes.
  if (auto names = list_dir(products)) {
    for (const std::string& name : *names) {
      auto stale = numbered_name(name, ".pack");
      // When the count falls from 16 to 8, the files numbered 8 to 15 are deleted here. Temporary
      // files go whatever their number, since the writers above have all finished.
      if ((stale && *stale >= bucket_count) || numbered_name(name, ".pack.tmp"))
        (void)remove_file_no_follow(path_join(products, name));
    }
  }
  // The inner directory is synced before the one that holds it.
  if (auto d = fsync_dir(products); !d) return d;
  return fsync_dir(ctx.out_dir);
}

}  // namespace tembic
