// Co-change in a full build: the repository history is read beside the
// stream (`start_cochange`), and once the stream has ended its pairs become
// `changes_with` edges between the File nodes of the graph writer, both ways
// (`add_cochange_edges`). The history reader is owned by its `CochangeJob`:
// dropped on an early way out, it stops the reader and reaps git.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "index/cochange/cochange.h"
#include "ingest/pipeline/manifest.h"
#include "kg/graph_writer.h"

namespace tembic {

// read_git_log of the tree with the index's "cochange.cache"; "failed to
// spawn thread: ..." when its reader thread cannot be made.
Result<CochangeJob> start_cochange(const std::string& root, const std::string& index_dir);

// Mines the job against the manifest and pushes two edges per pair whose
// two files have File nodes in `writer` (its heap readable), weighted by the
// pair; pairs naming other files add nothing. A problem of the history is a
// note, never an error; the error is the writer's heap failing to read.
Status<> add_cochange_edges(CochangeJob job, const std::string& root, std::span<const ManifestEntry> entries,
                            GraphWriter& writer);

// Every text of `first`, both paths of every pair and every text of
// `second`, borrowed: the set lives no longer than its inputs.
std::unordered_set<std::string_view> collect_path_set(const std::vector<std::string>* first,
                                                      std::span<const CochangePair> pairs,
                                                      const std::vector<std::string>* second);

}  // namespace tembic
