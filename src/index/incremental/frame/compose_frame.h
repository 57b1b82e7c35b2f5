// The frame every incremental fast path shares: `run_compose_frame`, which
// runs a path's common gates, re-extracts the edited files, hands them to the
// path's per-file step, stages a generation for its surgery and commits it
// with a new products pack and manifest; a path ends as a `BuildEnding`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "index/build_common/build_ending.h"
#include "index/build_common/build_report.h"
#include "index/build_common/compose_inputs.h"
#include "ingest/pipeline/manifest.h"
#include "ingest/products/product_record.h"
#include "ingest/products/products_pack.h"
#include "outline/rule_set.h"

namespace tembic {

// One edited file as the frame hands it to a path: its current manifest
// entry, its fresh product (size and time set from the entry) and that
// product's record bytes.
struct EditedFile {
  const ManifestEntry* entry = nullptr;
  FileProduct product;
  std::vector<uint8_t> fresh;
};

// What a surgery counted for the report: the files it re-resolved besides
// the edited ones, and the four reference counters of the re-resolved files.
struct SurgeryTally {
  uint64_t dirty_files = 0;
  uint64_t resolved = 0;
  uint64_t ambiguous = 0;
  uint64_t external = 0;
  uint64_t masked = 0;
};

// Reads the file of `entry` without following a link, extracts it under
// `rules`, sets the product's size and time from the entry and encodes it
// (extract_touched_file: a product `touched` holds for the entry is taken as
// it is). None when the file is larger than `size_limit` or cannot be read,
// extracted or encoded. Any thread.
std::optional<EditedFile> reextract_file(const ManifestEntry& entry, const CompiledRules& rules, uint64_t size_limit,
                                         TouchedProducts* touched = nullptr);

// A fast path as the frame runs it.
struct FastPath {
  std::string_view name;  // "respan", "defs-stable", "defs-changed": the trace prefix
  std::string_view note;  // the compose note, put in all three pass notes
  bool respanned = false; // the report's last flag
  // Once the manifest walk found the edited files (in manifest order): an
  // optional limit of the path; false declines before any file is read.
  // Empty: no limit.
  std::function<bool(std::span<const ManifestEntry* const> edited)> admit;
  // One re-extracted file against the prior products; false declines (the
  // step traces its own line where the path has one). Runs for every edited
  // file in manifest order. Empty: the path declines once the gates hold.
  std::function<bool(const EditedFile& file, const ProductPack& prior)> per_file;
  // In place of re-extraction and `per_file`: the path's own pass over every
  // edited file (in manifest order) against the prior products, giving back
  // each file's entry and fresh record for the products pack; none declines.
  std::function<std::optional<std::vector<EditedFile>>(std::span<const ManifestEntry* const> edited,
                                                       const ProductPack& prior)>
      edited_step;
  // The surgery on the staging directory over the prior generation. An
  // error of the file system (Error::io) fails the path; any other is a
  // refusal: traced, the staging directory removed, declined.
  std::function<Result<SurgeryTally>(const std::string& staging, const std::string& prior_gen)> surgery;
};

// Runs `path` over the live generation `prior_gen` of `index_dir`:
//  1-7: bucketed layout, the six family tables regular files, the manifest
//       walk in step (at least one edited file, no path added, removed or
//       moved) and the path's limit, the racy guard, the co-change gate
//       (traced "<name>: ineligible (co-change inputs moved)"), the prior
//       products and re-extraction with its per-file step (or the path's
//       own step over the edited files); any refusal declines with its
//       reason and nothing has been written;
//  8-13: a staging directory (its creation error fails), the surgery (a
//       refusal traces "<name>: fell back to the full pipeline: {}",
//       removes the staging directory and declines with that reason; an
//       error of the file system fails with it), the products pack (a
//       failed send fails with "<name>: pack sink closed"), "manifest.bin",
//       the commit (each error fails) and the report.
// The products pack is written on its own thread, fed every edited file
// before the surgery starts and joined after it, so the two run side by side
// and any number of files passes the link's bounded queue; the surgery's
// error is reported before any failure of the writer, and every way out
// after the staging directory's creation but the commit removes it. Runs on
// the caller's thread.
BuildEnding run_compose_frame(const FastPath& path, const std::string& index_dir, const std::string& prior_gen,
                              const ComposeInputs& inputs, const CompiledRules& rules);

}  // namespace tembic
