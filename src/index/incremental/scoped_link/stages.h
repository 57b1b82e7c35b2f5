// The six steps of the scoped link that run one task per element on the
// data-parallel pool: the layout check of each session file, the two closure
// lookups, the name lookups of the resolution table, and the fetching and
// the decoding of the closure's products. Results come back in input order
// whatever the number of pool threads; where a task can fail, the failure of
// the lowest element is reported (elements after it stop, those before it
// still run), so the reported text never depends on scheduling either.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/seeded_hash.h"
#include "index/incremental/scoped_link/link.h"
#include "ingest/products/product_reader.h"
#include "resolve/call_arguments.h"
#include "resolve/interner.h"
#include "resolve/reference_item.h"
#include "resolve/spill_records.h"

namespace tembic {

// What the layout check yields for one session file.
struct ScopedLayout {
  std::vector<ReferenceItem> references;  // one per reference row, row order
  std::vector<ArgumentRecord> arguments;  // accepted arguments of rows that pass them
  std::vector<RequestRecord> requests;    // sites inside the layout
  std::vector<SigRow> signature_rows;     // sketches inside the layout
  std::set<std::string> names;       // every name and every fourth (secondary) text
  std::set<std::string> list_names;  // secondary texts of rows of mode 2 or 3
  std::set<std::string> call_names;  // names of rows whose kind is 0 or above 4
};

// Checks each file's mapping against its product and prepares its references,
// arguments, request sites, signature rows and name sets. Errors: "scoped:
// layout mapping length {} != fresh layout {}", "scoped: layout mapping
// outside the file's rows", "scoped: entity index outside the file layout",
// and the interner's (prefixed "scoped: ").
ScopedResult<std::vector<ScopedLayout>> par_scoped_layout_check(ShardedInterner& interner,
                                                                std::span<const ScopedFile> session);

using SessionPathSet = std::unordered_set<std::string_view>;

// For every name, in name order: (path, file key) of each candidate outside
// the session.
std::vector<std::pair<std::string, uint64_t>> par_link_collect_lists(const PriorView& view,
                                                                     std::span<const std::string> names,
                                                                     const SessionPathSet& session);

// As `par_link_collect_lists`, keeping only candidates that `is_python`
// accepts.
std::vector<std::pair<std::string, uint64_t>> par_link_collect_by_language(
    const PriorView& view, std::span<const std::string> names, const SessionPathSet& session,
    const std::function<bool(std::string_view)>& is_python);

// Every candidate of every name, placed at the name's position.
std::vector<std::vector<NameCandidate>> par_link_collect_items(const PriorView& view,
                                                               std::span<const std::string> names);

// A prior view whose candidates of `names` were looked up once, on the pool,
// when it was made: the closure and the resolution table then ask for the
// same names without a second lookup. Other names and the other questions go
// to `view`, which must outlive it.
class CandidateCache final : public PriorView {
 public:
  CandidateCache(const PriorView& view, std::span<const std::string> names);
  std::vector<NameCandidate> candidates_by_name(std::string_view name) const override;
  std::vector<std::pair<uint64_t, std::string>> files() const override { return view_.files(); }
  std::vector<std::pair<uint64_t, std::string>> routes_and_channels() const override {
    return view_.routes_and_channels();
  }
  std::optional<uint64_t> block_base(uint64_t file_key) const override { return view_.block_base(file_key); }
  const std::vector<NameCandidate>* held_candidates(std::string_view name) const override;

 private:
  const PriorView& view_;
  std::unordered_map<std::string, std::vector<NameCandidate>, SeededTextHash, std::equal_to<>> found_;
};

// A closure file with its stored product bytes.
struct ClosureFile {
  std::string path;
  uint64_t file_key = 0;
  std::vector<uint8_t> bytes;
};

// A decoded closure product placed in the prior view's id space; it borrows
// the bytes of its `ClosureFile`.
struct DecodedClosureFile {
  std::string_view path;
  uint64_t first_node = 0;
  ProductView product;
};

// Fetches the stored product of every closure file on the pool (`fetch`,
// or `product_bytes_for_path` when empty, is called concurrently). Error:
// "scoped: no packed product for {path}" of the lowest file without one.
ScopedResult<std::vector<ClosureFile>> par_fetch_products(const ProductPack* pack, const ProductFetch& fetch,
                                                          std::vector<std::pair<std::string, uint64_t>> closure);

// Decodes every closure product and finds its block. Errors: "scoped:
// product decode ({path}): {decoder message}", "scoped: {path} missing from
// the universe".
ScopedResult<std::vector<DecodedClosureFile>> par_decode_products(const PriorView& view,
                                                                  std::span<const ClosureFile> files);

}  // namespace tembic
