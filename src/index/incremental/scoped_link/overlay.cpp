/*
 * Presents the prior generation as it will look after some files' definitions changed, and starts
 * the scoped link over it. The overlay sorts the edited blocks by their old position and keeps a
 * running row shift; `locate` turns an old NodeId into its new one, or reports that it fell inside
 * a replaced block. The view's lookups combine surviving prior rows, moved through `locate`, with
 * rows of the fresh seals placed at each block's new start. The entry points lay the session files
 * out on those positions and pass view and session to a link callback, stopping at the first
 * decline. Where definitions are stable, the prior positions are used unchanged.
 */
#include "index/incremental/scoped_link/overlay.h"

#include <algorithm>
#include <limits>

#include "graph/adjacency.h"
#include "graph/node_kind.h"
#include "kg/node_access.h"

namespace tembic {

namespace {

// A null seal counts as zero rows, so an edited file without one gives up its whole block and
// later ids move down.
uint64_t seal_rows(const KnowledgeGraph* seal) { return seal ? seal->node_count : 0; }

bool is_route_or_channel(NodeKind k) { return k == NodeKind::Route || k == NodeKind::Channel; }

}  // namespace

// Fails on the first key missing from the universe, so a built overlay has exactly one block per
// record.
ScopedResult<DefsChangedOverlay> DefsChangedOverlay::build(const KnowledgeGraph& prior,
                                                           std::span<const FileTableEntry> universe,
                                                           std::span<const EditedFileRecord> edited) {
  if (edited.empty()) return fail(ScopedError("scoped: defs-changed session with no edited file"));
  DefsChangedOverlay o(prior, universe);
  for (const EditedFileRecord& f : edited) {
    const FileTableEntry* e = find_block_by_key(universe, f.file_key);
    if (!e) return fail(ScopedError("scoped: edited file outside the prior universe"));
    // `path` is a view into the edited record, so the records must outlive the overlay too. The
    // new start stays 0 here because it depends on the blocks before it, known only after the
    // sort.
    o.blocks_.push_back(EditedBlock{f.path, f.fresh_seal, f.file_key, e->first_row, e->first_row + e->rows, 0});
  }
  std::stable_sort(o.blocks_.begin(), o.blocks_.end(),
                   [](const EditedBlock& a, const EditedBlock& b) { return a.prior_first < b.prior_first; });
  o.shifts_.push_back(0);
  // Prior blocks [10, 15) with 7 fresh rows and [20, 24) with 1 give new starts 10 and 22 and
  // shifts 0, 2 and -1. Old id 17 then becomes 19, and 30 becomes 29.
  for (EditedBlock& b : o.blocks_) {
    uint64_t before = o.shifts_.back();
    b.new_first = b.prior_first + before;
    // A shrinking block wraps the unsigned sum; adding it to an id wraps back, so the result is
    // still right.
    o.shifts_.push_back(before + seal_rows(b.fresh_seal) - (b.prior_end - b.prior_first));
  }
  return o;
}

// Binary search for the first block ending after the id, which relies on the blocks being sorted
// and disjoint. That index is also the number of blocks wholly before the id, hence the entry of
// `shifts_` to add; past the last block it picks the extra final entry.
OverlayPlace DefsChangedOverlay::locate(uint64_t prior_id) const {
  auto it = std::partition_point(blocks_.begin(), blocks_.end(),
                                 [&](const EditedBlock& b) { return b.prior_end <= prior_id; });
  size_t c = static_cast<size_t>(it - blocks_.begin());
  if (c < blocks_.size() && prior_id >= blocks_[c].prior_first) return InsideEditedBlock{c};
  return prior_id + shifts_[c];
}

const EditedBlock* DefsChangedOverlay::block_of_key(uint64_t file_key) const {
  for (const EditedBlock& b : blocks_)
    if (b.file_key == file_key) return &b;
  return nullptr;
}

const DefsChangedOverlay::FreshNames& DefsChangedOverlay::fresh_names() const {
  // Pool threads may arrive together; `call_once` lets one fill the map while the others wait, and
  // afterwards it is only read. The flag cannot be moved, so it sits behind a pointer that lets
  // `build` return the overlay by value.
  std::call_once(fresh_names_->made, [&] {
    for (size_t k = 0; k < blocks_.size(); ++k) {
      const KnowledgeGraph* seal = blocks_[k].fresh_seal;
      for (uint64_t local = 0; local < seal_rows(seal); ++local) {
        auto row = node_row(*seal, local);
        if (!row || row->kind == NodeKind::File || row->kind == NodeKind::Import) continue;
        fresh_names_->rows[row->name].emplace_back(k, local);
      }
    }
  });
  return *fresh_names_;
}

std::vector<NameCandidate> DefsChangedOverlay::candidates_by_name(std::string_view name) const {
  std::vector<NameCandidate> out;
  for (NameCandidate& c : graph_name_candidates(*prior_, universe_, name)) {
    OverlayPlace place = locate(c.node);
    // A prior definition inside an edited block is dropped, since the fresh seal's rows stand in
    // for it below.
    if (!std::holds_alternative<uint64_t>(place)) continue;
    c.node = std::get<uint64_t>(place);
    out.push_back(std::move(c));
  }
  const FreshNames& fresh = fresh_names();
  if (auto found = fresh.rows.find(name); found != fresh.rows.end()) {
    for (const auto& [k, local] : found->second) {
      const EditedBlock& b = blocks_[k];
      const KnowledgeGraph& seal = *b.fresh_seal;
      // Dereferenced unchecked below: the name index holds only rows that `node_row` could read
      // from this same seal.
      auto row = node_row(seal, local);
      NameCandidate c;
      c.path = std::string(b.path);
      c.container = owner_name_of(seal, local);
      c.node = b.new_first + local;
      c.file_key = b.file_key;
      c.kind = static_cast<uint8_t>(row->kind);
      c.exported = row->exported ? 1 : 0;
      c.params = candidate_parameters(c.kind, row->signature, c.container.has_value());
      out.push_back(std::move(c));
    }
  }
  // Fresh rows were appended after all the prior ones though their blocks may lie between them,
  // and `PriorView` promises ascending NodeIds.
  std::stable_sort(out.begin(), out.end(), [](const NameCandidate& a, const NameCandidate& b) { return a.node < b.node; });
  return out;
}

std::vector<std::pair<uint64_t, std::string>> DefsChangedOverlay::files() const {
  std::vector<std::pair<uint64_t, std::string>> out;
  for (const FileTableEntry& e : universe_) {
    // Edited files are answered from their record, because `locate` gives no id for a first row
    // inside a replaced block.
    if (const EditedBlock* b = block_of_key(e.key)) {
      out.emplace_back(b->new_first, std::string(b->path));
      continue;
    }
    OverlayPlace place = locate(e.first_row);
    if (!std::holds_alternative<uint64_t>(place)) continue;
    if (auto row = node_row(*prior_, e.first_row)) out.emplace_back(std::get<uint64_t>(place), std::string(row->path));
  }
  return out;
}

std::vector<std::pair<uint64_t, std::string>> DefsChangedOverlay::routes_and_channels() const {
  std::vector<std::pair<uint64_t, std::string>> out;
  // Walks the ids themselves rather than the file blocks, so a node that belongs to no block is
  // found and shifted as well.
  for (uint64_t id = 0; id < prior_->node_count; ++id) {
    OverlayPlace place = locate(id);
    if (!std::holds_alternative<uint64_t>(place)) continue;
    auto row = node_row(*prior_, id);
    if (row && is_route_or_channel(row->kind)) out.emplace_back(std::get<uint64_t>(place), std::string(row->name));
  }
  for (const EditedBlock& b : blocks_) {
    if (!b.fresh_seal) continue;
    for (uint64_t local = 0; local < b.fresh_seal->node_count; ++local) {
      auto row = node_row(*b.fresh_seal, local);
      if (row && is_route_or_channel(row->kind)) out.emplace_back(b.new_first + local, std::string(row->name));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::optional<uint64_t> DefsChangedOverlay::block_base(uint64_t file_key) const {
  // Must come before the prior lookup, which would yield none for an edited file whose old block
  // had rows.
  if (const EditedBlock* b = block_of_key(file_key)) return b->new_first;
  const FileTableEntry* e = find_block_by_key(universe_, file_key);
  if (!e) return std::nullopt;
  OverlayPlace place = locate(e->first_row);
  if (!std::holds_alternative<uint64_t>(place)) return std::nullopt;
  return std::get<uint64_t>(place);
}

// Edited files take their row count from the fresh seal, dirty files keep their prior count and
// only move. With the shift of 2 from a block that grew before it, a dirty file at row 17 starts
// at 19.
ScopedResult<std::vector<ScopedFile>> layout_defs_changed_session(const DefsChangedOverlay& overlay,
                                                                  std::span<const FileTableEntry> universe,
                                                                  std::span<const EditedFileRecord> edited,
                                                                  std::span<const DirtyFileRecord> dirty) {
  std::vector<ScopedFile> session;
  session.reserve(edited.size() + dirty.size());
  for (const EditedFileRecord& f : edited) {
    const EditedBlock* b = overlay.block_of_key(f.file_key);
    if (!b) return fail(ScopedError("scoped: edited block missing from the overlay"));
    uint64_t rows = seal_rows(f.fresh_seal);
    // `ScopedFile` stores the count in 32 bits; the check keeps the cast below from truncating.
    if (rows > std::numeric_limits<uint32_t>::max())
      return fail(ScopedError("scoped: fresh seal beyond the row space"));
    session.push_back(ScopedFile{f.path, f.product, f.layout_mapping, b->new_first, static_cast<uint32_t>(rows)});
  }
  for (const DirtyFileRecord& f : dirty) {
    const FileTableEntry* e = find_block_by_key(universe, f.file_key);
    if (!e) return fail(ScopedError("scoped: dirty file outside the prior universe"));
    OverlayPlace place = overlay.locate(e->first_row);
    // Also declines a file listed as both edited and dirty when its prior block has rows, as its
    // first row is then inside an edited block.
    if (!std::holds_alternative<uint64_t>(place)) return fail(ScopedError("scoped: dirty file overlaps an edited block"));
    session.push_back(ScopedFile{f.path, f.product, f.layout_mapping, std::get<uint64_t>(place), e->rows});
  }
  return session;
}

ScopedResult<std::vector<ScopedFileOutcome>> scoped_link_defs_changed(const KnowledgeGraph& prior,
                                                                      std::span<const FileTableEntry> universe,
                                                                      std::span<const EditedFileRecord> edited,
                                                                      std::span<const DirtyFileRecord> dirty,
                                                                      const ScopedLinkRun& link) {
  auto overlay = DefsChangedOverlay::build(prior, universe, edited);
  if (!overlay) return fail(std::move(overlay).error());
  auto session = layout_defs_changed_session(*overlay, universe, edited, dirty);
  if (!session) return fail(std::move(session).error());
  // Overlay and session are locals, so `link` must not keep references to them beyond the call.
  return link(*overlay, *session);
}

ScopedResult<std::vector<ScopedFileOutcome>> scoped_link_files(const KnowledgeGraph& prior,
                                                               std::span<const FileTableEntry> universe,
                                                               std::span<const SessionFileRecord> records,
                                                               const ScopedLinkRun& link) {
  std::vector<ScopedFile> session;
  session.reserve(records.size());
  for (const SessionFileRecord& r : records) {
    const FileTableEntry* e = find_block_by_key(universe, r.file_key);
    if (!e) return fail(ScopedError("scoped: file outside the prior universe"));
    session.push_back(ScopedFile{r.path, r.product, r.layout_mapping, e->first_row, e->rows});
  }
  DefsStableView view(prior, universe);
  auto out = link(view, session);
  if (!out) return out;
  // Outcomes are matched to records by position, so a different count cannot be assigned to files.
  if (out->size() != records.size()) return fail(ScopedError("scoped: session outcome count mismatch"));
  return out;
}

ScopedLinkRun scoped_link_run(const ScopedLinkInputs& inputs) {
  // Captures the interner by reference and the rest by value, not `inputs` itself. The inputs
  // struct may be gone when the run is called, but the interner, pack and reach graph it pointed
  // to must still be alive.
  return [&interner = inputs.interner, pack = inputs.pack, cap = inputs.decode_cap, reach = inputs.reach](
             const PriorView& view, std::span<const ScopedFile> session) {
    return scoped_link(interner, view, pack, product_bytes_for_path, session, cap, reach);
  };
}

ScopedResult<std::vector<ScopedFileOutcome>> scoped_link_files(const ScopedLinkInputs& inputs,
                                                               const KnowledgeGraph& prior,
                                                               std::span<const FileTableEntry> universe,
                                                               std::span<const SessionFileRecord> records) {
  return scoped_link_files(prior, universe, records, scoped_link_run(inputs));
}

ScopedResult<std::vector<ScopedFileOutcome>> scoped_link_defs_changed(const ScopedLinkInputs& inputs,
                                                                      const KnowledgeGraph& prior,
                                                                      std::span<const FileTableEntry> universe,
                                                                      std::span<const EditedFileRecord> edited,
                                                                      std::span<const DirtyFileRecord> dirty) {
  return scoped_link_defs_changed(prior, universe, edited, dirty, scoped_link_run(inputs));
}

}  // namespace tembic
