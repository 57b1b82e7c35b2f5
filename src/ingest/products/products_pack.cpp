/*
 * Opens the stored products of one generation directory and finds a file's record bytes by path.
 * open_products tries the table of contents, then a scan of the bucket files, then the flat pack;
 * each way fills a fresh ProductPackBuilder, whose finish() hands out a const pack. Entries sit in
 * an open-addressing table keyed by a path hash, with an overflow list for repeated keys, and hold
 * offsets into mapped files instead of copies. Lookups compare the full path, then check the
 * bucket's digest, once per bucket, where the pack has bucket records.
 */
#include "ingest/products/products_pack.h"

#include <algorithm>

#include "base/byte_io.h"
#include "base/decimal.h"
#include "base/env.h"
#include "base/generation_layout.h"
#include "base/parallel.h"
#include "base/phase_trace.h"
#include "base/quoted_text.h"
#include "base/safe_fs.h"
#include "base/utf8.h"
#include "base/xxh3.h"

namespace tembic {

namespace {

std::string_view as_text(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

bool has_magic(std::span<const uint8_t> bytes, std::string_view magic, uint32_t version) {
  // The size test must come first, as first(4) needs four bytes and the version takes the next
  // four.
  if (bytes.size() < 8 || as_text(bytes.first(4)) != magic) return false;
  return read_le_at<uint32_t>(bytes, 4) == version;
}

}  // namespace

// Fills a ProductPack during one attempt of open_products. An attempt that
// fails is dropped whole with its builder.
class ProductPackBuilder {
 public:
  ProductPackBuilder(const std::string& gen_dir, const std::optional<std::string>& root) : pack_(new ProductPack) {
    pack_->generation_dir_ = gen_dir;
    pack_->tree_root_ = root;
  }

  ProductPack& pack() { return *pack_; }
  std::string& path_store() { return pack_->path_store_; }
  std::vector<std::shared_ptr<const MappedFile>>& buckets() { return pack_->buckets_; }
  // Having records is what makes bucket_intact check digests; packs opened by scanning or from the
  // flat file have none.
  void set_bucket_records(std::vector<PackBucketRecord> records) { pack_->bucket_records_ = std::move(records); }
  void set_strip_root() { pack_->strip_root_ = true; }

  // Sizes the key table for `n` entries; `n` must already be bounded by what
  // the file can hold.
  void reserve(uint64_t n) {
    // Only map_entries_ is reserved; repeated keys go to overflow_, which grows on its own.
    pack_->map_entries_.reserve(n);
    // The capacity stays a power of two, because probing masks the key with size - 1. At least
    // twice `n` keeps the table half empty: 10 entries need 20 slots and get 32.
    uint64_t cap = 16;
    while (cap < 2 * n) cap <<= 1;
    if (cap > pack_->slots_.size()) rehash(cap);
  }

  // An entry from an index or table of contents: a repeated key goes to the
  // overflow list, the earlier entry staying in front.
  void register_indexed(const PackEntry& e) {
    // Only the key is compared here, so the same path listed twice also lands in the overflow
    // list, and lookup() returns the first.
    uint32_t* slot = find_slot(e.file_key);
    if (*slot == 0) {
      insert_at(slot, e);
    } else {
      pack_->overflow_.push_back(e);
    }
  }

  // A record found by scanning: a later record of the same path replaces the
  // earlier one, wherever that one is.
  void register_scanned(const PackEntry& e, std::string_view path) {
    uint32_t* slot = find_slot(e.file_key);
    if (*slot != 0) {
      PackEntry& in_map = pack_->map_entries_[*slot - 1];
      // Equal keys do not prove equal paths, so the stored text decides. This reads the path store
      // or the bucket mapping, which must be in place before scanning starts.
      if (pack_->entry_path(in_map) == path) {
        in_map = e;
        return;
      }
      for (PackEntry& o : pack_->overflow_) {
        if (o.file_key == e.file_key && pack_->entry_path(o) == path) {
          o = e;
          return;
        }
      }
      // A different path with the same key: the table holds one entry per key, so this one goes to
      // the list.
      pack_->overflow_.push_back(e);
      return;
    }
    insert_at(slot, e);
  }

  void drop_entries() {
    pack_->map_entries_.clear();
    pack_->overflow_.clear();
    // The slots are zeroed but keep their number, so the table can be refilled without growing
    // again.
    std::fill(pack_->slots_.begin(), pack_->slots_.end(), 0);
  }

  // Registers the records of bucket `b`'s mapping from offset `c`, stopping
  // quietly at the first truncated record or non-UTF-8 path.
  void scan_records(uint16_t b, uint64_t c) {
    // The mapping must already be in buckets(); otherwise the span is empty and nothing is
    // registered.
    std::span<const uint8_t> bytes = pack_->bucket_bytes(b);
    const uint64_t n = bytes.size();
    // A record is a u32 path length, the path, a u32 product length and the product, so 8 bytes is
    // the least it can take. Testing c <= n first keeps n - c from wrapping.
    while (c <= n && n - c >= 8) {
      uint32_t p = *read_le_at<uint32_t>(bytes, c);
      // Written as a subtraction from the bytes left, so a huge length cannot overflow a sum.
      if (p > n - c - 8) break;
      std::string_view path = as_text(bytes.subspan(c + 4, p));
      if (!is_valid_utf8(path)) break;
      uint32_t l = *read_le_at<uint32_t>(bytes, c + 4 + p);
      // With c = 8 and a path of 5 bytes, the path is at 12, the product length at 17 and the
      // product at 21. A product of 100 bytes puts the next record at 121.
      uint64_t product = c + 8 + p;
      if (l > n - product) break;
      PackEntry e;
      e.file_key = file_key(path);
      e.path_offset = c + 4;
      e.product_offset = product;
      e.path_length = p;
      e.product_length = l;
      e.bucket = b;
      e.path_location = PackPathLocation::BucketMapping;
      register_scanned(e, path);
      c = product + l;
    }
  }

  std::shared_ptr<const ProductPack> finish() {
    // One check slot per bucket record; without records checks_ stays null and bucket_intact
    // answers true.
    if (pack_->bucket_records_) pack_->checks_.reset(new ProductPack::BucketCheck[pack_->bucket_records_->size()]);
    // Gives the pack away, so the builder must not be used afterwards.
    return std::shared_ptr<const ProductPack>(pack_.release());
  }

 private:
  // Returns the slot that holds `key`, or the empty slot where it belongs. The probe ends because
  // the table is never more than half full. The pointer is good only until the next rehash.
  uint32_t* find_slot(uint64_t key) {
    if (pack_->slots_.empty()) rehash(16);
    uint64_t mask = pack_->slots_.size() - 1;
    for (uint64_t i = key & mask;; i = (i + 1) & mask) {
      uint32_t& s = pack_->slots_[i];
      if (s == 0 || pack_->map_entries_[s - 1].file_key == key) return &s;
    }
  }

  void insert_at(uint32_t* slot, const PackEntry& e) {
    // Slots store the index plus one, leaving 0 to mean empty, so the size after the push is the
    // value to store.
    pack_->map_entries_.push_back(e);
    *slot = static_cast<uint32_t>(pack_->map_entries_.size());
    // Growth comes after the slot is written, since rehash replaces the slots and leaves `slot`
    // dangling. With 16 slots the ninth entry (18 > 16) doubles them to 32.
    if (pack_->map_entries_.size() * 2 > pack_->slots_.size()) rehash(pack_->slots_.size() * 2);
  }

  void rehash(uint64_t cap) {
    pack_->slots_.assign(cap, 0);
    uint64_t mask = cap - 1;
    for (size_t idx = 0; idx < pack_->map_entries_.size(); ++idx) {
      // Keys in map_entries_ are distinct, so finding a free slot is enough and no keys are
      // compared.
      uint64_t i = pack_->map_entries_[idx].file_key & mask;
      while (pack_->slots_[i] != 0) i = (i + 1) & mask;
      pack_->slots_[i] = static_cast<uint32_t>(idx + 1);
    }
  }

  std::unique_ptr<ProductPack> pack_;
};

std::span<const uint8_t> ProductPack::bucket_bytes(size_t b) const {
  // A slot can be null when scanned bucket numbers have gaps; it reads as an empty file.
  if (b >= buckets_.size() || !buckets_[b]) return {};
  return buckets_[b]->bytes();
}

bool ProductPack::bucket_intact(size_t b) const {
  // Without a recorded length and digest there is nothing to compare, so the bucket counts as
  // intact.
  if (!bucket_records_ || b >= bucket_records_->size() || !checks_) return true;
  BucketCheck& check = checks_[b];
  // The whole bucket is hashed on first use and the verdict kept. Concurrent callers wait for that
  // one run, which lets const lookups share a pack between threads.
  std::call_once(check.once, [&] {
    std::string_view bytes = as_text(bucket_bytes(b));
    check.intact = bytes.size() == (*bucket_records_)[b].file_length && xxh3_64(bytes) == (*bucket_records_)[b].digest;
  });
  return check.intact;
}

std::string_view ProductPack::entry_path(const PackEntry& e) const {
  std::string_view buf =
      e.path_location == PackPathLocation::PathStore ? std::string_view(path_store_) : as_text(bucket_bytes(e.bucket));
  // A range outside its buffer gives an empty path instead of a read past the end.
  if (!range_fits(e.path_offset, e.path_length, buf.size())) return {};
  return buf.substr(e.path_offset, e.path_length);
}

const PackEntry* ProductPack::lookup(uint64_t key, std::string_view stored_path) const {
  if (slots_.empty()) return nullptr;
  uint64_t mask = slots_.size() - 1;
  for (uint64_t i = key & mask;; i = (i + 1) & mask) {
    uint32_t s = slots_[i];
    if (s == 0) return nullptr;
    const PackEntry& e = map_entries_[s - 1];
    if (e.file_key != key) continue;
    if (entry_path(e) == stored_path) return &e;
    // The table holds a key once, so after a path mismatch only the overflow list can have the
    // entry.
    break;
  }
  for (const PackEntry& o : overflow_)
    if (o.file_key == key && entry_path(o) == stored_path) return &o;
  return nullptr;
}

bool is_products_pack_file(std::string_view rel) { return is_family_file("products", rel); }

std::string bucket_file_name(uint32_t b) {
  std::string digits = std::to_string(b);
  // Pads to four digits: 7 becomes "0007.pack". The scanner parses the number, so it takes
  // unpadded names too.
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return digits + ".pack";
}

bool use_bucketed_format() {
  auto v = env_text("TEMBIC_FORMAT");
  if (!v || v->empty()) return true;
  // Only the exact text "flat" turns the bucketed format off; unset, empty and unknown values
  // leave it on.
  if (*v == "flat") return false;
  if (*v == "next") return true;
  phase_trace("format: unknown TEMBIC_FORMAT value " + quoted_text(*v) + " — using the bucketed default");
  return true;
}

namespace {

// One indexed entry (path length, path, product offset, product length) whose
// product lies inside a file of `file_size` bytes; none when the record is
// short or its path is not UTF-8.
std::optional<PackEntry> read_indexed_entry(ByteReader& r, uint64_t file_size) {
  uint32_t p, len;
  uint64_t off;
  std::string_view path;
  if (!r.u32(p)) return std::nullopt;
  // The offset counts from the start of the reader's buffer, so that same buffer must become the
  // pack's path store.
  const uint64_t path_at = r.pos();
  if (!r.text(p, path) || !r.u64(off) || !r.u32(len)) return std::nullopt;
  // Checking the range here lets a caller reject a bad index while opening instead of at a later
  // lookup.
  if (!is_valid_utf8(path) || !range_fits(off, len, file_size)) return std::nullopt;
  PackEntry e;
  e.file_key = file_key(path);
  e.path_offset = path_at;
  e.product_offset = off;
  e.path_length = p;
  e.product_length = len;
  e.path_location = PackPathLocation::PathStore;
  return e;
}

using PackPtr = std::shared_ptr<const ProductPack>;

// Through `products/toc.bin`: every bucket file must have the length its
// record gives, and every entry must lie inside the table and its bucket.
PackPtr open_through_toc(const std::string& gen_dir, const std::optional<std::string>& root) {
  const std::string products = path_join(gen_dir, "products");
  auto toc_text = read_file_no_follow(path_join(products, "toc.bin"), kMaxPackTocBytes);
  if (!toc_text) return nullptr;
  ProductPackBuilder builder(gen_dir, root);
  // Moved before the span below is taken, so that the span views the text at its final place,
  // where the entries' path offsets also point.
  builder.path_store() = std::move(*toc_text);
  std::span<const uint8_t> toc(reinterpret_cast<const uint8_t*>(builder.path_store().data()), builder.path_store().size());
  const std::optional<TocHeader> header = read_toc_header(toc);
  if (!header || !has_magic(toc, kTocMagic, kTocVersion)) return nullptr;
  const uint32_t count = header->bucket_count;
  const uint64_t total = header->total_rows;
  if (count < 1 || count > kMaxBuckets) return nullptr;
  // Ensures that all bucket records are present, so the reads below stay inside the table and the
  // subtraction for entries_at cannot wrap.
  if (kTocHeaderSize + PackTocRecord::kSize * count > toc.size()) return nullptr;

  std::vector<PackBucketRecord> records(count);
  ByteReader record_reader(toc);
  record_reader.seek(kTocHeaderSize);
  for (PackBucketRecord& rec : records) PackTocRecord::get(record_reader, rec);
  builder.buckets().resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    auto m = MappedFile::open(path_join(products, bucket_file_name(i)));
    // Only the length is compared while opening; the digest waits for the first use of the bucket.
    if (!m || m->size() != records[i].file_length) return nullptr;
    builder.buckets()[i] = std::make_shared<const MappedFile>(std::move(*m));
  }

  const uint64_t entries_at = kTocHeaderSize + PackTocRecord::kSize * count;
  // The total is just a size hint, capped by what the bytes can hold: an entry takes at least 4 +
  // 0 + 8 + 4 = 16 bytes, so 1600 bytes allow 100 entries whatever the header says.
  builder.reserve(std::min<uint64_t>(total, (toc.size() - entries_at) / 16));
  ByteReader r(toc);
  r.seek(entries_at);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t bucket_size = builder.buckets()[i]->size();
    // Entries carry no bucket number; they follow one another in bucket order, and the entry
    // counts mark where each bucket ends.
    for (uint32_t k = 0; k < records[i].entry_count; ++k) {
      std::optional<PackEntry> e = read_indexed_entry(r, bucket_size);
      if (!e) return nullptr;
      e->bucket = static_cast<uint16_t>(i);
      builder.register_indexed(*e);
    }
  }
  builder.set_bucket_records(std::move(records));
  // Makes lookups turn a path into its tree-relative form when a tree root is known.
  builder.set_strip_root();
  return builder.finish();
}

// By scanning the bucket files of `products` (names "<decimal>.pack" up to
// 4095), when the table of contents is unusable.
PackPtr open_by_scanning(const std::string& gen_dir, const std::optional<std::string>& root) {
  const std::string products = path_join(gen_dir, "products");
  auto names = list_dir(products);
  if (!names) return nullptr;
  std::vector<std::pair<uint32_t, std::string>> files;
  for (const std::string& name : *names) {
    constexpr std::string_view ext = ".pack";
    std::string_view n = name;
    if (!is_valid_utf8(n) || !n.ends_with(ext) || n.size() == ext.size()) continue;
    auto b = parse_u32_decimal(n.substr(0, n.size() - ext.size()));
    // An unusable name or file is skipped, not fatal, so the remaining buckets can still be read.
    if (!b || *b >= kMaxBuckets) continue;
    files.emplace_back(*b, name);
  }
  // Ascending order makes the outcome definite: a path found in buckets 3 and 9 ends up with the
  // record from 9, scanned later.
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  ProductPackBuilder builder(gen_dir, root);
  bool taken = false;
  for (const auto& [b, name] : files) {
    // Two files for one bucket number (7.pack and 0007.pack): the first
    // taken keeps the slot, since its entries point into its mapping.
    if (b < builder.buckets().size() && builder.buckets()[b]) continue;
    auto m = MappedFile::open(path_join(products, name));
    if (!m || m->size() < kBucketHeaderSize || !has_magic(m->bytes(), kBucketMagic, kBucketVersion)) continue;
    // May leave null slots for missing numbers. The mapping has to be stored before scan_records,
    // which reads it through the pack.
    if (builder.buckets().size() <= b) builder.buckets().resize(b + 1);
    builder.buckets()[b] = std::make_shared<const MappedFile>(std::move(*m));
    builder.scan_records(static_cast<uint16_t>(b), kBucketHeaderSize);
    // A bucket with a good header counts even without records, so the result is then an empty pack
    // and not a fall back to the flat file.
    taken = true;
  }
  if (!taken) return nullptr;
  builder.set_strip_root();
  return builder.finish();
}

// The flat layout: `products.pack`, indexed by `products.idx` when that is
// usable, with records beyond the indexed length found by scanning.
PackPtr open_flat(const std::string& gen_dir, const std::optional<std::string>& root) {
  auto m = MappedFile::open(path_join(gen_dir, "products.pack"));
  if (!m || m->size() < 8 || !has_magic(m->bytes(), kFlatPackMagic, kFlatPackVersion)) return nullptr;
  ProductPackBuilder builder(gen_dir, root);
  // The flat file takes bucket slot 0, so the bucket code serves both layouts.
  builder.buckets().push_back(std::make_shared<const MappedFile>(std::move(*m)));
  const uint64_t pack_size = builder.buckets()[0]->size();

  uint64_t scan_from = 8;
  auto idx_text = read_file_no_follow(path_join(gen_dir, "products.idx"), kMaxFileTableBytes);
  if (idx_text) {
    std::span<const uint8_t> idx(reinterpret_cast<const uint8_t*>(idx_text->data()), idx_text->size());
    // An index that claims to cover more than the pack holds is ignored, and the whole pack is
    // scanned.
    if (idx.size() >= 24 && has_magic(idx, kFlatIndexMagic, kFlatIndexVersion) &&
        *read_le_at<uint64_t>(idx, 8) <= pack_size) {
      uint64_t indexed_len = *read_le_at<uint64_t>(idx, 8);
      uint64_t count = *read_le_at<uint64_t>(idx, 16);
      builder.reserve(std::min<uint64_t>(count, (idx.size() - 24) / 16));
      ByteReader r(idx);
      r.seek(24);
      bool ok = true;
      for (uint64_t k = 0; k < count && ok; ++k) {
        std::optional<PackEntry> e = read_indexed_entry(r, pack_size);
        ok = e.has_value();
        if (!ok) break;
        builder.register_indexed(*e);
      }
      if (ok) {
        // Must precede the scan: a later record replaces an indexed one only if entry_path can
        // read the indexed path. With 600 of 1000 bytes indexed, the scan covers 600 to 999.
        builder.path_store() = std::move(*idx_text);
        scan_from = std::max<uint64_t>(indexed_len, 8);  // records never start inside the header
      } else {
        // One bad entry discards the whole index, since the entries already registered point into
        // a path store that is not set; the scan then starts at 8.
        builder.drop_entries();
      }
    }
  }
  builder.scan_records(0, scan_from);
  return builder.finish();
}

}  // namespace

std::shared_ptr<const ProductPack> open_products(const std::string& gen_dir,
                                                 const std::optional<std::string>& tree_root) {
  // The bucketed layout is tried only in a real `products` directory: a
  // linked one could lead anywhere.
  const std::string products = path_join(gen_dir, "products");
  if (entry_type(products) == EntryType::Directory) {
    if (entry_type(path_join(products, "toc.bin")) == EntryType::Regular)
      if (auto p = open_through_toc(gen_dir, tree_root)) return p;
    if (auto p = open_by_scanning(gen_dir, tree_root)) return p;
  }
  // Reached when there is no real `products` directory or neither bucketed way gave a pack; the
  // result is null if the flat file fails too.
  return open_flat(gen_dir, tree_root);
}

namespace {

// The path as the pack stores it.
std::string_view stored_path(const ProductPack& pack, std::string_view path) {
  // Without the strip flag or a tree root, the path is looked up exactly as given.
  return pack.strip_root() && pack.tree_root() ? tree_relative_path(path, *pack.tree_root()) : path;
}

}  // namespace

std::optional<PackEntry> pack_find_entry(const ProductPack& pack, std::string_view path) {
  std::string_view stored = stored_path(pack, path);
  const PackEntry* e = pack.lookup(file_key(stored), stored);
  // A path in a bucket that fails its check is reported as not found.
  if (!e || !pack.bucket_intact(e->bucket)) return std::nullopt;
  return *e;
}

// Result i belongs to paths[i]. Lookups run first, then each bucket they touch is hashed in
// parallel, and the last pass reads the kept verdicts. 500 paths in 3 buckets cost three hashes.
std::vector<std::optional<PackEntry>> pack_find_entries(const ProductPack& pack, std::span<const std::string> paths) {
  std::vector<const PackEntry*> found(paths.size());
  // Filled by one thread only, as neighbouring bits of a vector<bool> share storage.
  std::vector<bool> holds(pack.bucket_slots(), false);
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string_view stored = stored_path(pack, paths[i]);
    found[i] = pack.lookup(file_key(stored), stored);
    if (found[i] && found[i]->bucket < holds.size()) holds[found[i]->bucket] = true;
  }
  std::vector<uint32_t> checked;
  for (uint32_t b = 0; b < holds.size(); ++b)
    if (holds[b]) checked.push_back(b);
  par::parallel_for(size_t{0}, checked.size(), [&](size_t k) { (void)pack.bucket_intact(checked[k]); });
  std::vector<std::optional<PackEntry>> out(paths.size());
  for (size_t i = 0; i < paths.size(); ++i)
    if (found[i] && pack.bucket_intact(found[i]->bucket)) out[i] = *found[i];
  return out;
}

void check_pack_buckets(const ProductPack& pack) {
  // Settles the verdicts up front, so later lookups do not pay for hashing.
  par::parallel_for(size_t{0}, pack.bucket_slots(), [&](size_t b) { (void)pack.bucket_intact(b); });
}

std::optional<std::span<const uint8_t>> pack_product_bytes(const ProductPack& pack, std::string_view path) {
  auto e = pack_find_entry(pack, path);
  if (!e) return std::nullopt;
  std::span<const uint8_t> bytes = pack.bucket_bytes(e->bucket);
  if (!range_fits(e->product_offset, e->product_length, bytes.size())) return std::nullopt;
  // The span borrows the mapped file, so the pack has to be kept while the bytes are in use.
  return bytes.subspan(e->product_offset, e->product_length);
}

}  // namespace tembic
