/*
 * Turns the verdicts of a finished report into the files that switch each feature: the encoder
 * choice and the dense switch go under the index directory, the BM25 verdict into the tier record
 * of the live generation. The steps run in a fixed order and stop at the first failure. Each marks
 * the report only after its write succeeded, so run_index_tune can drop the cached entries for
 * what was written even when a later step failed.
 */
#include "index/tune/tune_apply.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "ann/model_tier_record.h"
#include "ann/switch_file.h"
#include "ann/warm_commit.h"
#include "ann/warm_set.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "index/generation/generation.h"
#include "index/generation/index_lock.h"

namespace tembic {

namespace {

std::string three_decimals(double value) {
  // The largest double has 309 digits before the point, so with a sign, the point and three
  // decimals it needs 314 characters; 400 hold any value, and the result's error code needs no
  // test.
  char buf[400];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 3);
  return std::string(buf, r.ptr);
}

// The encoder directory a true reranker verdict keeps: the index's own
// choice when it names one, else the per-user enable; none when neither
// can be read.
std::optional<std::string> encoder_dir_to_keep(const std::string& index_dir,
                                               const std::optional<std::string>& per_user_encoder_dir) {
  std::optional<std::string> own = read_switch_text(path_join(index_dir, kEncoderSwitchName));
  // An empty text or "off" names no directory to write back, so the choice falls through to the
  // per-user file.
  if (own && !own->empty() && *own != "off") return own;
  if (!per_user_encoder_dir) return std::nullopt;
  return read_switch_text(*per_user_encoder_dir);
}

Status<> apply_reranker(const std::string& index_dir, TuneReport& report,
                        const std::optional<std::string>& per_user_encoder_dir) {
  if (!report.encoderPresent || !report.reranker.verdict) return Unit{};
  std::optional<std::string> text =
      *report.reranker.verdict ? encoder_dir_to_keep(index_dir, per_user_encoder_dir) : std::optional<std::string>("off");
  // A true verdict with no directory to name leaves "encoder.dir" as it is, and this is no error.
  if (!text) return Unit{};
  if (Status<> s = write_index_encoder_dir(index_dir, *text); !s)
    return fail_msg("writing encoder.dir: " + s.error().message);
  report.wroteEncoder = std::move(text);
  return Unit{};
}

Status<> apply_bm25(const std::string& index_dir, TuneReport& report) {
  if (!report.bm25.verdict) return Unit{};
  Bm25Verdict verdict{*report.bm25.verdict, tune_bm25_note(report.bm25)};
  // Under the writer lock: no warm-up or commit changes the generation's
  // warm files meanwhile.
  // (A flat index is its own generation; the pins of its searches share
  // the lock's directory, so it is not locked.)
  std::optional<IndexWriterLock> lock;
  if (!path_eq(current_generation_dir(index_dir), index_dir)) {
    auto held = IndexWriterLock::acquire(index_dir);
    if (!held) return fail_msg("rewriting tier record: " + held.error().message);
    lock.emplace(std::move(*held));
  }
  // Asked again now that the lock is held: a commit may have made another generation live between
  // the test above and the acquire, and the record to rewrite is that of the live one.
  const std::string generation_dir = current_generation_dir(index_dir);
  const std::optional<std::string> record_path =
      open_warm_set(generation_dir, 0, WarmCheck::SizeOnly).path("ann.model.json");
  const std::optional<ModelTierRecord> record = record_path ? read_ann_model_json_file(*record_path) : std::nullopt;
  if (!record) return fail_msg("no committed tier record — build/warm the index first");
  if (Status<> s = replace_warm_file(generation_dir, "ann.model.json", ann_model_json_line(*record, verdict)); !s)
    return fail_msg("rewriting tier record: " + s.error().message);
  report.wroteBm25 = verdict.enabled;
  return Unit{};
}

Status<> apply_dense(const std::string& index_dir, TuneReport& report) {
  if (!report.densePresent || !report.dense.verdict) return Unit{};
  const bool on = *report.dense.verdict;
  if (Status<> s = write_dense_channel(index_dir, on); !s)
    return fail_msg("writing dense.channel: " + s.error().message);
  report.wroteDense = on;
  return Unit{};
}

}  // namespace

std::string tune_bm25_note(const FeatureTally& bm25) {
  // Four queries with means 0.5 and 0.625, one win and no loss give "manual: tembic tune (bm25: 4
  // queries, mean RR 0.500→0.625, 1W/0L)".
  return "manual: tembic tune (bm25: " + std::to_string(bm25.queries) + " queries, mean RR " +
         three_decimals(bm25.meanOff) + "→" + three_decimals(bm25.meanOn) + ", " + std::to_string(bm25.wins) +
         "W/" + std::to_string(bm25.losses) + "L)";
}

Status<> apply_tune_verdicts(const std::string& index_dir, TuneReport& report,
                             const std::optional<std::string>& per_user_encoder_dir) {
  if (Status<> s = apply_reranker(index_dir, report, per_user_encoder_dir); !s) return s;
  if (Status<> s = apply_bm25(index_dir, report); !s) return s;
  return apply_dense(index_dir, report);
}

}  // namespace tembic
