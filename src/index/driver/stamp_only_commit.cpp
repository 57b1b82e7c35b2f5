#include "index/driver/stamp_only_commit.h"

#include <array>
#include <cstring>
#include <map>

#include "base/atomic_file.h"
#include "base/byte_io.h"
#include "base/generation_layout.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/xxh3.h"
#include "index/build_common/compose_steps.h"
#include "index/generation/commit.h"
#include "index/generation/generation.h"
#include "ingest/pipeline/touched_extract.h"
#include "ingest/pipeline/manifest.h"
#include "ingest/products/product_writer.h"
#include "ingest/products/products_pack.h"
#include "kg/bucketed_family.h"
#include "kg/generation_carry.h"
#include "kg/generation_load.h"

namespace tembic {

namespace {

// The record's size, time and content digest: bytes 8 to 31.
constexpr uint64_t kStampAt = kProductFileSizeAt;
constexpr uint64_t kStampLen = kProductExtractionKeyAt - kProductFileSizeAt;

// The decline of the pack files' patch (step 8).
const BuildEnding kDeclined = BuildEnding::declined("the prior products pack does not take the patches");

// Bytes 8 to 31 of one product record, to be replaced at `position` of its
// pack file.
struct HeaderPatch {
  uint64_t position = 0;
  uint32_t bucket = 0;
  std::array<uint8_t, kStampLen> bytes{};
};

bool exists(const std::string& path) { return entry_type(path) != EntryType::Missing; }
bool is_regular(const std::string& path) { return entry_type(path) == EntryType::Regular; }

// The products pack's table of contents, as the family engine patches it.
const FamilyToc& pack_toc_format() {
  static const FamilyToc toc{*find_generation_family("products"), toc_magic(kTocMagic), kTocVersion, kMaxPackTocBytes};
  return toc;
}

StampCarry carry_of(const TopLevelFile& f, bool bucketed) { return bucketed ? f.bucketed_carry : f.flat_carry; }

// The stores a generation of either layout must hold to be carried whole.
bool holds_carried_stores(const std::string& prior_gen, bool bucketed) {
  for (const TopLevelFile& f : kTopLevelFiles) {
    const StampCarry c = carry_of(f, bucketed);
    if ((c == StampCarry::Linked || c == StampCarry::Rewritten) && !exists(path_join(prior_gen, std::string(f.name))))
      return false;
  }
  if (bucketed)
    for (const GenerationFamily& f : kGenerationFamilies)
      if (f.store && !exists(path_join(prior_gen, std::string(f.name) + "/toc.bin"))) return false;
  return true;
}

// Re-extracts one touched file; its header patch when the new record equals
// the stored one outside the stamp fields, else none. A file too large for
// the stream to extract is not extracted here either.
std::optional<HeaderPatch> patch_for(const ManifestEntry& e, const ProductPack& pack, const CompiledRules& rules,
                                     uint64_t size_limit, TouchedProducts* touched) {
  std::optional<TouchedProduct> extracted = extract_touched_file(e, rules, size_limit, touched);
  if (!extracted) return std::nullopt;
  const std::vector<uint8_t>& fresh = extracted->encoded;
  auto stored = pack_product_bytes(pack, e.path);
  if (!stored || stored->size() != fresh.size() || fresh.size() < kStampAt + kStampLen) return std::nullopt;
  if (std::memcmp(stored->data(), fresh.data(), kStampAt) != 0) return std::nullopt;
  const uint64_t rest = kStampAt + kStampLen;
  if (std::memcmp(stored->data() + rest, fresh.data() + rest, fresh.size() - rest) != 0) return std::nullopt;
  auto entry = pack_find_entry(pack, e.path);
  if (!entry) return std::nullopt;
  HeaderPatch p;
  p.position = entry->product_offset + kStampAt;
  p.bucket = entry->bucket;
  std::memcpy(p.bytes.data(), fresh.data() + kStampAt, kStampLen);
  return p;
}

// A copy of one pack file's bytes (as the open pack maps them) with the
// patches applied; none when a patch does not lie inside them.
std::optional<std::vector<uint8_t>> patched_copy(std::span<const uint8_t> file, const std::vector<const HeaderPatch*>& patches) {
  std::vector<uint8_t> out(file.begin(), file.end());
  for (const HeaderPatch* p : patches) {
    if (p->position > out.size() || kStampLen > out.size() - p->position) return std::nullopt;
    std::memcpy(out.data() + p->position, p->bytes.data(), kStampLen);
  }
  return out;
}

Status<> link_or_copy(const std::string& from_gen, const std::string& to_gen, const std::string& name) {
  auto r = hard_link_or_copy(path_join(from_gen, name), path_join(to_gen, name));
  if (!r) return fail(std::move(r).error());
  return Unit{};
}

}  // namespace

BuildEnding commit_stamp_only(const std::string& index_dir, const std::string& prior_gen, const ComposeInputs& in,
                              const CompiledRules& rules) {
  using Ending = BuildEnding;
  const Manifest& scan = *in.manifest;

  // 1. Touched files: 1 to 64, the same paths in the same order.
  auto changed = edited_entries(in, kStampOnlyMaxChanged);
  if (!changed) return Ending::declined(std::move(changed).error());

  // 2-6. Racy entries and the previous products (opened once for both), the
  // legacy products directory, the stores to carry.
  std::shared_ptr<const ProductPack> pack;
  if (auto st = racy_files_hold(in, prior_gen, *changed, pack); !st) return Ending::declined(std::move(st).error());
  if (auto st = open_prior_pack(in, prior_gen, pack); !st) return Ending::declined(std::move(st).error());
  if (auto legacy = list_dir(path_join(index_dir, "products")); legacy && !legacy->empty())
    return Ending::declined("legacy per-file products remain");
  const bool bucketed = is_bucketed_generation(prior_gen);
  if (!holds_carried_stores(prior_gen, bucketed)) return Ending::declined("a store to carry is missing");
  const bool bucketed_pack = pack->strip_root();
  if (bucketed_pack ? !pack->bucket_records()
                    : !exists(path_join(prior_gen, "products.pack")) || !exists(path_join(prior_gen, "products.idx")))
    return Ending::declined("a products pack file is missing");

  // 7. Re-extraction, file after file.
  std::vector<HeaderPatch> patches;
  for (const ManifestEntry* e : changed->entries) {
    auto p = patch_for(*e, *pack, rules, in.file_size_limit, in.touched);
    if (!p) return Ending::declined("a touched file re-extracts to another record");
    patches.push_back(*p);
  }
  // Last of the checks, as it reads the whole prior generation.
  if (in.prior_loads && !in.prior_loads()) return Ending::declined("the prior generation does not load");
  std::map<uint32_t, std::vector<const HeaderPatch*>> by_bucket;
  for (const HeaderPatch& p : patches) by_bucket[p.bucket].push_back(&p);
  if (bucketed_pack && by_bucket.rbegin()->first >= pack->bucket_records()->size())
    return Ending::declined("a record lies outside the pack's buckets");
  if (!bucketed_pack && by_bucket.rbegin()->first != 0) return Ending::declined("a record lies outside the pack's buckets");

  // 8. The new files of the products pack, built in memory.
  std::map<uint32_t, std::vector<uint8_t>> pack_files;
  for (const auto& [b, list] : by_bucket) {
    if (pack->bucket_bytes(b).empty()) return kDeclined;
    auto bytes = patched_copy(pack->bucket_bytes(b), list);
    if (!bytes) return kDeclined;
    pack_files.emplace(b, std::move(*bytes));
  }
  std::optional<FamilyTocPatch<PackTocRecord>> pack_toc;
  if (bucketed_pack) {
    auto toc_bytes = read_family_toc(prior_gen, pack_toc_format());
    if (toc_bytes) pack_toc = FamilyTocPatch<PackTocRecord>::of_bytes(pack_toc_format(), std::move(*toc_bytes));
    if (!pack_toc) return kDeclined;
    for (const auto& [b, bytes] : pack_files) {
      if (b >= pack_toc->bucket_count()) return kDeclined;
      PackBucketRecord record = pack_toc->record(b);
      record.digest = XXH3_64bits(bytes.data(), bytes.size());
      pack_toc->set_record(b, record);
    }
  }

  // 9. Staging, under "gen" like every build's, held in use until committed;
  // any way out short of the commit removes it.
  auto staging = StagingDir::create(index_dir);
  if (!staging) return fail(std::move(staging).error());
  const std::string& stage = staging->path();

  // 10-11. The fixed files and the families, linked or copied.
  for (const TopLevelFile& f : kTopLevelFiles) {
    const StampCarry c = carry_of(f, bucketed);
    const std::string name(f.name);
    if (c == StampCarry::Linked || (c == StampCarry::LinkedIfPresent && is_regular(path_join(prior_gen, name))))
      if (auto st = link_or_copy(prior_gen, stage, name); !st) return fail(std::move(st).error());
  }
  if (auto st = carry_generation_families(prior_gen, stage, {.stores = bucketed, .products = bucketed_pack}); !st)
    return fail(std::move(st).error());

  // 12. The changed pack files replace their carried links by rename, so the
  // previous generation's files are never written.
  if (!bucketed_pack) {
    if (auto st = link_or_copy(prior_gen, stage, "products.idx"); !st) return fail(std::move(st).error());
    if (auto st = write_file_atomic(path_join(stage, "products.pack"), pack_files.at(0)); !st)
      return fail(std::move(st).error());
  } else {
    for (const auto& [b, bytes] : pack_files)
      if (auto st = pack_toc->write_slab(stage, b, 0, bytes); !st) return fail(std::move(st).error());
    if (auto st = pack_toc->finish(stage); !st) return fail(std::move(st).error());
  }

  // 13-14. The new manifest, then the commit. Every other file is a pack file
  // written and flushed above or a link to a committed generation's file (a
  // copy where no link can be made, flushed as it was written), so the
  // commit flushes only the directories.
  if (auto st = write_staged_manifest(scan, stage, CommitFlush::DirectoriesOnly); !st)
    return fail(std::move(st).error());
  auto id = commit_generation(index_dir, prior_gen, stage, CommitFlush::DirectoriesOnly);
  if (!id) return fail(std::move(id).error());
  staging->release();

  // 15. The report.
  return Ending::committed(commit_report(kStampOnlyNote, in, changed->entries.size(), index_dir));
}

}  // namespace tembic
