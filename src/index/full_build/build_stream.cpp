/*
 * Decides for each manifest entry whether a stored product can be reused or the file must be
 * extracted again, and feeds the result to the graph writer. Both ways go through apply_record, so
 * reused and fresh records build nodes by the same path; a fresh record then goes on to the pack
 * writer. Threads share the policy: the first limit error is kept under its mutex and raises a
 * flag that process_file polls, which is how merge, having no error return, stops the stream.
 */
#include "index/full_build/build_stream.h"

#include <new>

#include "base/mapped_file.h"
#include "base/phase_trace.h"
#include "base/utf8.h"
#include "base/xxh3.h"
#include "core/parse.h"
#include "index/build_common/build_progress.h"
#include "index/build_common/stages/apply_product.h"
#include "index/build_common/stages/pack_writer_handle.h"
#include "ingest/products/product_reader.h"
#include "ingest/pipeline/streamed_extract.h"
#include "index/full_build/writer_limits.h"
#include "language/grammar_digest.h"
#include "index/test_hooks.h"

namespace tembic {

namespace {

constexpr const char* kPackWriterGone = "product pack writer failed; see the join error for the cause";

std::atomic<ExtractionFaultTestHook> g_extraction_fault_hook{nullptr};

}  // namespace

void set_extraction_fault_test_hook(ExtractionFaultTestHook hook) { g_extraction_fault_hook.store(hook); }

bool product_is_fresh(int64_t reference, bool verified, int64_t stored_mtime, uint64_t stored_hash,
                      const std::string& path, uint64_t size) {
  // The subtraction is done in 128 bits because two 64-bit times far apart could overflow. With a
  // reference of 10 s, a stored time of 7 s is trusted unless verified is set, while 8.5 s leads
  // to a re-hash.
  const __int128 d = static_cast<__int128>(reference) - static_cast<__int128>(stored_mtime);
  if ((d < 0 ? -d : d) >= 2000000000 && !verified) return true;
  auto text = read_file_no_follow(path, size);
  return text && xxh3_64(*text) == stored_hash;
}

bool ProductStreamPolicy::apply_record(const std::string& path, std::span<const uint8_t> record, Writer& w,
                                       Rows& rows) {
  auto view = decode_product(record);
  if (!view) return false;
  auto made = apply_decoded_product(*ctx_.interner, path, *view, w, rows.refs, &rows);
  // A limit error is not a decoding failure: it is recorded for process_file to report, and
  // returning true keeps work from extracting the file again.
  if (!made) set_limit(std::move(made).error());
  return true;
}

Result<FileOutcome> ProductStreamPolicy::work(const ManifestEntry& entry, Writer& w, Rows& rows) {
  const std::optional<uint64_t> key = grammar_digest_for_path(entry.path, ctx_.rules->digest);

  // The previous generation's product, when it still describes the file.
  if (ctx_.prior_products && key) {
    if (auto bytes = pack_product_bytes(*ctx_.prior_products, entry.path)) {
      const std::optional<StoredProductStamp> s = stored_product_stamp(*bytes);
      // The tests run from cheap to costly: stamp fields first, then the possible re-hash, and
      // apply_record last, as it alone is given the writer. If one fails, control falls through to
      // fresh extraction.
      if (s && s->file_size == entry.size && s->modified_ns == entry.mtime &&
          extraction_key_fits_path(entry.path, ctx_.rules->digest, s->extraction_key) &&
          product_is_fresh(ctx_.prior_manifest_mtime, ctx_.verified, entry.mtime, s->content_digest, entry.path, entry.size) &&
          apply_record(entry.path, *bytes, w, rows))
        return FileOutcome::Reused;  // the pack writer carries the unchanged entry itself
    }
  }

  // Fresh extraction. A file that cannot be read drops its stale product.
  auto skipped = [&]() -> Result<FileOutcome> {
    if (ctx_.pack_tx.send(PackMessage{entry.path, {}, true}) != SendStatus::Ok) return fail_msg(kPackWriterGone);
    return FileOutcome::Nothing;
  };
  if (const uint64_t limit = stream_file_size_limit(ctx_.budget_bytes); entry.size > limit) {
    note_skipped(entry.path, std::to_string(entry.size) + " bytes, more than the " + std::to_string(limit) +
                                 " bytes a file may have to be extracted within the stream budget of " +
                                 std::to_string(ctx_.budget_bytes / 1048576) + " MiB (TEMBIC_STREAM_BUDGET_MB)");
    return skipped();
  }
  std::vector<uint8_t> buffer;
  {
    std::optional<std::vector<uint8_t>> pooled;
    // A pooled buffer is taken only if one is ready, without waiting; the clear below empties it
    // but keeps its capacity, which saves an allocation.
    if (ctx_.pool_rx.try_recv(pooled) == RecvStatus::Ok && pooled) buffer = std::move(*pooled);
    buffer.clear();
  }
  const std::optional<StreamedExtraction> made = extract_fresh(entry, buffer);
  if (!made) {
    note_skipped(entry.path, "out of memory while extracting it");
    return skipped();
  }
  // Tag 0 means there is no product, so the buffer goes back to the pool instead of on to the pack
  // writer.
  if (made->tag == 0) {
    return_pack_buffer(ctx_.pool_tx, std::move(buffer));
    return skipped();
  }
  // The record is applied before it is sent, because sending moves the buffer away.
  if (!apply_record(entry.path, buffer, w, rows)) return fail_msg("freshly encoded product does not decode: " + entry.path);
  if (auto sent = pack_sink(ctx_.pack_tx)(entry.path, std::move(buffer)); !sent) return fail(std::move(sent).error());
  return FileOutcome::Fresh;
}

std::optional<StreamedExtraction> ProductStreamPolicy::extract_fresh(const ManifestEntry& entry,
                                                                     std::vector<uint8_t>& buffer) {
  try {
    // The hook runs inside the try block, so a std::bad_alloc it throws is handled like a real
    // one.
    if (ExtractionFaultTestHook hook = g_extraction_fault_hook.load()) hook(entry.path);
    auto text = read_file_no_follow(entry.path, entry.size);
    if (!text || !is_valid_utf8(*text)) return StreamedExtraction{};
    const uint64_t size = entry.size;
    const uint64_t mtime = static_cast<uint64_t>(entry.mtime);
    return extract_file_streamed(*ctx_.rules, entry.path, *text, ProductSink{size, mtime, buffer});
  } catch (const std::bad_alloc&) {
    // The text, the tree and the walks are gone with the unwinding; so goes
    // the record begun in the buffer.
    buffer = {};
    return std::nullopt;
  }
}

void ProductStreamPolicy::note_skipped(const std::string& path, const std::string& why) {
  skipped_.fetch_add(1);
  build_note("skipped " + path + ": " + why);
}

Result<FileOutcome> ProductStreamPolicy::process_file(const ManifestEntry& entry, Scratch&, Writer& w, Rows& rows) {
  if (stop_raised(ctx_.stop)) return fail_msg(kInterruptedText);
  if (limit_hit_.load()) return fail(limit_error());
  Result<FileOutcome> outcome = fail_msg("");
  {
    // A stop abandons the file's parse; the file is then not counted at all.
    ParseStopScope parse_stop(ctx_.stop);
    outcome = work(entry, w, rows);
  }
  // Checked before the outcome is looked at, so whatever an abandoned parse produced is reported
  // as an interruption and does not reach the progress count.
  if (stop_raised(ctx_.stop)) return fail_msg(kInterruptedText);
  if (!outcome) return outcome;
  if (limit_hit_.load()) return fail(limit_error());
  if (ctx_.progress != nullptr) ctx_.progress->file_done();
  return outcome;
}

uint64_t ProductStreamPolicy::merge(Writer& into, Writer& from) {
  const uint64_t base = into.node_count();
  // Checked before anything is appended. On failure the base is still returned, as merge has no
  // error channel; the recorded error makes the next limit check in process_file fail.
  if (!heap_append_fits(into.heap.length(), from.heap.length())) {
    set_limit(Error{string_heap_limit_message(into.heap.length() + from.heap.length())});
    return base;
  }
  auto r = merge_writer_shard(into, from);
  if (!r) {
    set_limit(std::move(r).error());
    return base;
  }
  return *r;
}

}  // namespace tembic
