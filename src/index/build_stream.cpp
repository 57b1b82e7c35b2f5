/*
 * Turns the outline of one source file into nodes of a writer and joins filled writers into one.
 * For an entry, process_file calls extract, which picks the language, reads the text, runs the
 * outline extractor and computes the ids; merge later appends one writer to another. The first id
 * or merge error is kept in the policy and raises a flag, and from then on process_file fails with
 * that error.
 */
#include "index/build_stream.h"

#include "base/mapped_file.h"
#include "base/utf8.h"
#include "core/node_ref.h"
#include "core/parse.h"
#include "index/build_progress.h"
#include "kg/store_conventions.h"
#include "language/qz_lang.h"
#include "outline/outline_walk.h"

namespace tembic {

Result<FileOutcome> OutlineStreamPolicy::process_file(const ManifestEntry& entry, Scratch&, Writer& w, Rows&) {
  if (limit_hit_.load()) return fail(limit_error());
  FileOutcome outcome = extract(entry, w);
  // extract reports an id error only through set_limit and still returns Fresh, so the flag
  // decides whether the file counts as done.
  if (limit_hit_.load()) return fail(limit_error());
  if (progress_ != nullptr) progress_->file_done();
  return outcome;
}

uint64_t OutlineStreamPolicy::merge(Writer& into, Writer& from) {
  const uint64_t base = into.node_count();
  if (!heap_append_fits(into.heap.length(), from.heap.length())) {
    set_limit(Error{heap_limit_message(into.heap.length() + from.heap.length())});
    return base;
  }
  auto r = merge_writer_shard(into, from);
  if (!r) {
    set_limit(std::move(r).error());
    return base;
  }
  return *r;
}

FileOutcome OutlineStreamPolicy::extract(const ManifestEntry& entry, Writer& w) {
  auto lang = lang_of_path(entry.path);
  if (!lang || lang->is_none()) return FileOutcome::Nothing;
  auto text = read_file_no_follow(entry.path);
  if (!text || !is_valid_utf8(*text)) return FileOutcome::Nothing;
  std::vector<OutlineItem> items;
  // Without an extractor or a parse the items stay empty, and the file still ends as Fresh.
  if (const CombinedExtractor* ex = rules_.outline_rules->extractor_for_language(*lang)) {
    auto parsed = parse_source(*text, *lang);
    if (parsed) {
      std::vector<RecoveryEvent> events;
      items = run_outline_extractor(*ex, NodeRef{&*parsed, parsed->root_node()}, events);
    }
  }
  w.clear_identity_index();
  auto rows = compute_canonical_ids(w, entry.path, items);
  if (!rows) {
    set_limit(std::move(rows).error());
  }
  return FileOutcome::Fresh;
}

Status<> check_writer_limits(const GraphWriter& w) {
  if (w.node_count() > 0xFFFFFFFFull) return fail_msg(node_limit_message(w.node_count()));
  if (w.heap.length() > 0xFFFFFFFFull) return fail_msg(heap_limit_message(w.heap.length()));
  return Unit{};
}

}  // namespace tembic
