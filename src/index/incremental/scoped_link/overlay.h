// The overlay of a defs-changed session: the prior generation with each
// edited file's block replaced by its fresh seal and every other NodeId moved
// by the shift table into the new id space, and the layout of the session's
// edited and dirty files in that space.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "index/incremental/scoped_link/link.h"

namespace tembic {

struct EditedFileRecord {
  std::string path;
  const FileProduct* product = nullptr;  // borrowed, as in `ScopedFile`
  std::vector<uint64_t> layout_mapping;
  uint64_t file_key = 0;
  const KnowledgeGraph* fresh_seal = nullptr;  // the file alone; rows 0 .. count - 1
};

struct DirtyFileRecord {
  std::string path;
  const FileProduct* product = nullptr;
  std::vector<uint64_t> layout_mapping;
  uint64_t file_key = 0;
};

struct EditedBlock {
  std::string_view path;
  const KnowledgeGraph* fresh_seal = nullptr;
  uint64_t file_key = 0;
  uint64_t prior_first = 0;
  uint64_t prior_end = 0;
  uint64_t new_first = 0;
};

// Where a prior NodeId lands: inside edited block `index` (gone), or at `id`.
struct InsideEditedBlock {
  size_t index = 0;
};
using OverlayPlace = std::variant<InsideEditedBlock, uint64_t>;

class DefsChangedOverlay final : public PriorView {
 public:
  // Errors: "scoped: defs-changed session with no edited file", "scoped:
  // edited file outside the prior universe". `universe` is ordered by first
  // row and must outlive the overlay, as must `prior` and the seals.
  static ScopedResult<DefsChangedOverlay> build(const KnowledgeGraph& prior, std::span<const FileTableEntry> universe,
                                                std::span<const EditedFileRecord> edited);

  const std::vector<EditedBlock>& blocks() const { return blocks_; }
  // One more entry than blocks; entry k is the row change of the first k
  // blocks, as a two's-complement u64.
  const std::vector<uint64_t>& shifts() const { return shifts_; }
  OverlayPlace locate(uint64_t prior_id) const;
  // The edited block of `file_key`, or null.
  const EditedBlock* block_of_key(uint64_t file_key) const;

  std::vector<NameCandidate> candidates_by_name(std::string_view name) const override;
  std::vector<std::pair<uint64_t, std::string>> files() const override;
  std::vector<std::pair<uint64_t, std::string>> routes_and_channels() const override;
  std::optional<uint64_t> block_base(uint64_t file_key) const override;

 private:
  DefsChangedOverlay(const KnowledgeGraph& prior, std::span<const FileTableEntry> universe)
      : prior_(&prior), universe_(universe) {}
  std::vector<EditedBlock> blocks_;
  std::vector<uint64_t> shifts_;
  // The named rows of the fresh seals (files and imports left out) by name:
  // (block, local row). Made at the first lookup, once for every thread, so
  // a lookup costs its matches instead of every edited row.
  struct FreshNames {
    std::once_flag made;
    std::unordered_map<std::string_view, std::vector<std::pair<size_t, uint64_t>>> rows;
  };
  const FreshNames& fresh_names() const;
  std::shared_ptr<FreshNames> fresh_names_ = std::make_shared<FreshNames>();
  const KnowledgeGraph* prior_;
  std::span<const FileTableEntry> universe_;
};

// The session files in the new id space: edited files first, then dirty ones,
// each in input order. Errors: "scoped: edited block missing from the
// overlay", "scoped: fresh seal beyond the row space", "scoped: dirty file
// outside the prior universe", "scoped: dirty file overlaps an edited block".
ScopedResult<std::vector<ScopedFile>> layout_defs_changed_session(const DefsChangedOverlay& overlay,
                                                                  std::span<const FileTableEntry> universe,
                                                                  std::span<const EditedFileRecord> edited,
                                                                  std::span<const DirtyFileRecord> dirty);

// Runs the link over a laid-out session with a prior view.
using ScopedLinkRun =
    std::function<ScopedResult<std::vector<ScopedFileOutcome>>(const PriorView&, std::span<const ScopedFile>)>;

// One file of a defs-stable session (its NodeIds do not move).
struct SessionFileRecord {
  std::string path;
  const FileProduct* product = nullptr;
  std::vector<uint64_t> layout_mapping;
  uint64_t file_key = 0;
};

// Lays the records out on their prior blocks and runs `link` with the
// defs-stable view. Errors: "scoped: file outside the prior universe", those
// of `link`, and "scoped: session outcome count mismatch" when `link` gives
// another number of outcomes than records.
ScopedResult<std::vector<ScopedFileOutcome>> scoped_link_files(const KnowledgeGraph& prior,
                                                               std::span<const FileTableEntry> universe,
                                                               std::span<const SessionFileRecord> records,
                                                               const ScopedLinkRun& link);

// What `scoped_link` needs beside the view and the session: the products
// pack of the prior generation, the decode cap (a quarter of the tree's
// files, at least 1) and the prior `reach.bin`, when it was readable.
struct ScopedLinkInputs {
  ShardedInterner& interner;
  const ProductPack* pack = nullptr;
  uint64_t decode_cap = 1;
  const ReachGraph* reach = nullptr;
};

// `scoped_link` with `product_bytes_for_path` as the product fetch.
ScopedLinkRun scoped_link_run(const ScopedLinkInputs& inputs);

// The defs-stable session linked by `scoped_link`.
ScopedResult<std::vector<ScopedFileOutcome>> scoped_link_files(const ScopedLinkInputs& inputs,
                                                               const KnowledgeGraph& prior,
                                                               std::span<const FileTableEntry> universe,
                                                               std::span<const SessionFileRecord> records);

// The defs-changed session linked by `scoped_link` over the overlay.
ScopedResult<std::vector<ScopedFileOutcome>> scoped_link_defs_changed(const ScopedLinkInputs& inputs,
                                                                      const KnowledgeGraph& prior,
                                                                      std::span<const FileTableEntry> universe,
                                                                      std::span<const EditedFileRecord> edited,
                                                                      std::span<const DirtyFileRecord> dirty);

// Builds the overlay and the session layout, then hands both to `link`; its
// result is returned as it is.
ScopedResult<std::vector<ScopedFileOutcome>> scoped_link_defs_changed(const KnowledgeGraph& prior,
                                                                      std::span<const FileTableEntry> universe,
                                                                      std::span<const EditedFileRecord> edited,
                                                                      std::span<const DirtyFileRecord> dirty,
                                                                      const ScopedLinkRun& link);

}  // namespace tembic
