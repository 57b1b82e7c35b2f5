/*
 * Runs matrix products on the GPU in row chunks: each chunk uploads its parameters and
 * activations, records its compute passes, submits them and waits for the readback before the next
 * begins. A single product records one pass per chunk, while the MLP records four in one encoder
 * and reads back only the final output. Both operations hold the scratch lock from buffer growth
 * until they return, because the chunks reuse the same buffers. Inner steps return errors as bare
 * text, and finish_call turns them into the final status.
 */
#include "ann/encoder/gpu_dispatch.h"

#include <algorithm>
#include <cstring>

#include "base/channel.h"

namespace tembic {

namespace {

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// The result of one map-for-reading request: empty on success, else the
// mapping error's text.
using MapResult = std::optional<std::string>;

// The map callback owns the sending end of a channel (heap-held, passed as
// user data): called with the result it sends it, then drops its sender; a
// request dropped unresolved only drops the sender, which closes the channel.
void readback_map_callback(void* user, uint32_t status, const char* message) {
  auto* sender = static_cast<Sender<MapResult>*>(user);
  // Success is sent as a disengaged optional. A null error message still produces an engaged one,
  // so it cannot be mistaken for success.
  if (status == TGPU_MAP_OK)
    (void)sender->send(MapResult{});
  else if (status == TGPU_MAP_ERROR)
    (void)sender->send(MapResult{message != nullptr ? message : ""});
  delete sender;
}

// Filled per chunk with the chunk's row count, the output width, the input width divided by four,
// and 0. The four fields make up the 16 bytes that write_block requires.
struct GemmParams {
  uint32_t rows, rows_out, k4, zero;
};
// count is the number of four-value groups in the chunk's inner activations, and groups_x the
// width of the dispatch grid chosen for them.
struct SwigluParams {
  uint32_t count, groups_x, zero0, zero1;
};

template <class Block>
Status<> write_block(const GpuGemmContext& ctx, const TgpuBuffer* buf, const Block& block) {
  unsigned char bytes[16];
  static_assert(sizeof(Block) == 16);
  std::memcpy(bytes, &block, 16);  // the fields are u32, written little-endian on the hosts we build for
  char* err = nullptr;
  if (!tgpu_queue_write(ctx.device.get(), buf, 0, bytes, 16, &err)) return fail_msg(take_gpu_text(err));
  return Unit{};
}

// Writes from offset 0, so a shorter last chunk replaces only the front of the buffer and older
// rows remain behind it. The row count in the parameter block therefore has to be rewritten with
// every chunk.
Status<> write_rows(const GpuGemmContext& ctx, const TgpuBuffer* buf, std::span<const float> rows) {
  char* err = nullptr;
  if (!tgpu_queue_write(ctx.device.get(), buf, 0, rows.data(), rows.size_bytes(), &err))
    return fail_msg(take_gpu_text(err));
  return Unit{};
}

Result<GpuEncoderHandle> make_encoder(const GpuGemmContext& ctx, const char* label) {
  char* err = nullptr;
  GpuEncoderHandle enc(tgpu_encoder_create(ctx.device.get(), label, &err));
  if (!enc) return fail_msg(take_gpu_text(err));
  return enc;
}

// Step 11 of both operations: an uncaptured error replaces the result.
Status<> finish_call(const GpuGemmContext& ctx, Status<> body) {
  // Checked even when the body succeeded, so a call whose readback completed can still fail, and
  // out may already have been written by then.
  if (std::optional<std::string> uncaptured = take_uncaptured_gpu_error())
    return fail_msg(prefix_error_text(ctx, std::move(*uncaptured)));
  if (!body.ok()) return fail_msg(prefix_error_text(ctx, std::move(body.error().message)));
  return Unit{};
}

}  // namespace

// One workgroup covers tile_cols output columns, so 8 columns and a limit of 65535 workgroups
// allow a width of 524280. Widening to 64 bits first keeps that product from wrapping. Rows need
// no such check, because gpu_chunk_rows caps them.
Status<> check_dispatch_grid(const GpuGemmContext& ctx, uint64_t width) {
  if (width > uint64_t{ctx.tile_cols} * ctx.max_workgroups_per_dim)
    return fail_msg(ctx.name + ": rows_out " + std::to_string(width) + " exceeds the dispatch grid");
  return Unit{};
}

// Finds how many rows fit one dispatch. `widest` has to be the larger of the row widths the caller
// binds, so that the limit holds for every buffer. For example, 4096 floats make 16384 B per row,
// and a binding limit of 134217728 B then allows 8192 rows, unless the grid or the row total is
// smaller.
Result<uint64_t> gpu_chunk_rows(const GpuGemmContext& ctx, uint64_t rows, uint64_t widest) {
  const uint64_t row_bytes = widest * 4;
  const uint64_t by_grid = uint64_t{ctx.tile_rows} * ctx.max_workgroups_per_dim;
  const uint64_t by_binding = row_bytes == 0 ? by_grid : ctx.max_binding_bytes / row_bytes;
  const uint64_t chunk = std::min({rows, by_grid, by_binding});
  // Callers advance their loops by this value, so a zero must not get through: the loop would
  // never move on.
  if (chunk == 0)
    return fail_msg(ctx.name + ": one row of " + std::to_string(row_bytes) + " B exceeds the binding limit " +
                    std::to_string(ctx.max_binding_bytes) + " B");
  return chunk;
}

Status<> record_gemm_pass(const GpuGemmContext& ctx, TgpuEncoder* encoder, const TgpuBindGroup* group,
                          uint32_t rows, uint32_t rows_out) {
  // Rounds up so that a partial tile still gets a workgroup: 10 rows with tile_rows = 4 need 3.
  // Rows run along x and output columns along y, and the caller must already have kept both within
  // the per-dimension limit.
  const uint32_t gx = (rows + ctx.tile_rows - 1) / ctx.tile_rows;
  const uint32_t gy = (rows_out + ctx.tile_cols - 1) / ctx.tile_cols;
  char* err = nullptr;
  if (!tgpu_encoder_compute_pass(encoder, "gemm_nt", ctx.gemm_nt_pipeline.get(), group, gx, gy, 1, &err))
    return fail_msg(take_gpu_text(err));
  return Unit{};
}

Status<> gpu_submit_readback(const GpuGemmContext& ctx, GpuEncoderHandle encoder, const TgpuBuffer* output,
                             const GpuBufferSlot& readback, std::span<float> out, uint64_t n) {
  // Rounds the byte count up to a multiple of 8: n = 3 is 12 bytes and copies 16. Both buffers
  // must have room for the padding, but only n * 4 bytes reach out.
  const uint64_t copy_size = (n * 4 + 7) / 8 * 8;
  const TgpuBuffer* rb = readback.buffer.get();
  char* err = nullptr;
  if (!tgpu_encoder_copy(encoder.get(), output, 0, rb, 0, copy_size, &err)) return fail_msg(take_gpu_text(err));
  // release() gives the encoder away to the submit call, so the handle does not free it a second
  // time.
  if (!tgpu_encoder_submit(ctx.device.get(), encoder.release(), &err)) return fail_msg(take_gpu_text(err));

  // A capacity of one lets the callback deposit its result before this thread gets to recv, which
  // happens only after the poll returns.
  auto [tx, rx] = bounded<MapResult>(1);
  auto* sender = new Sender<MapResult>(std::move(tx));
  if (!tgpu_buffer_map_read(rb, 0, copy_size, readback_map_callback, sender, &err))
    return fail_msg("readback map: " + take_gpu_text(err));  // the request was dropped: the sender went with it
  if (!tgpu_device_poll(ctx.device.get(), ctx.poll_limit_ms, &err)) return fail_msg("poll: " + take_gpu_text(err));

  // Three outcomes are told apart here: no value means the channel closed without a result, a
  // value holding text is a mapping error, and a value holding nothing is success.
  std::optional<MapResult> got = rx.recv();
  if (!got) return fail_msg("readback callback never fired");
  if (*got) return fail_msg("readback map: " + **got);
  if (!tgpu_buffer_read_mapped(rb, 0, copy_size, out.data(), n * 4, &err)) {
    // The next chunk copies into this same buffer, which must not still be mapped then, so the
    // failure path unmaps it as well.
    tgpu_buffer_unmap(rb);
    return fail_msg("readback range: " + take_gpu_text(err));
  }
  tgpu_buffer_unmap(rb);
  return Unit{};
}

// Does not compare the spans with the shape: the caller must ensure that x holds rows × dim_in
// values, weight rows_out × dim_in and out rows × rows_out, as gemm_dispatch does.
Status<> gpu_gemm_nt(const GpuGemmContext& ctx, std::span<const float> x, uint64_t rows, uint64_t dim_in,
                     std::span<const float> weight, uint64_t rows_out, std::span<float> out) {
  if (Status<> st = check_gpu_failure(ctx); !st.ok()) return st;
  // The parameter block carries dim_in / 4, so a width of 6 would be truncated to one group and
  // lose two values per row.
  if (dim_in % 4 != 0) return fail_msg(ctx.name + ": dim_in " + std::to_string(dim_in) + " is not a multiple of 4");
  if (Status<> st = check_dispatch_grid(ctx, rows_out); !st.ok()) return st;
  Result<uint64_t> chunk_rows = gpu_chunk_rows(ctx, rows, std::max(dim_in, rows_out));
  if (!chunk_rows.ok()) return fail(std::move(chunk_rows.error()));
  const uint64_t chunk = *chunk_rows;

  Result<std::unique_lock<std::mutex>> lock = lock_gpu_scratch(ctx);
  if (!lock.ok()) return fail(std::move(lock.error()));
  GpuScratch& s = ctx.scratch;
  // Sizes are in bytes for a full chunk, the largest any iteration uses. Growth comes before the
  // bind group steps because a bind group refers to particular buffers.
  if (Status<> st = ensure_scratch_buffers(ctx, s, chunk * dim_in * 4, chunk * rows_out * 4, false, 0); !st.ok())
    return st;
  if (Status<> st = ensure_gemm_bind_group(ctx, s, 0, weight); !st.ok()) return st;
  if (!s.gemm_x.buffer || !s.gemm_out.buffer || !s.gemm_readback.buffer)
    return fail_msg(ctx.name + ": scratch buffers missing after growth (invariant)");
  // The number in the key must be the one given to ensure_gemm_bind_group above. The single
  // product uses 0, and the MLP uses 1, 2 and 3 for its three weights.
  Result<GpuBindGroup> group = cached_bind_group(ctx, s, bind_group_key(weight, 0));
  if (!group.ok()) return fail(std::move(group.error()));

  Status<> body = with_error_scopes(ctx, [&]() -> Status<> {
    for (uint64_t start = 0; start < rows; start += chunk) {
      const uint64_t m = std::min(chunk, rows - start);
      GemmParams params{static_cast<uint32_t>(m), static_cast<uint32_t>(rows_out), static_cast<uint32_t>(dim_in / 4), 0};
      if (Status<> st = write_block(ctx, s.gemm_params.get(), params); !st.ok()) return st;
      if (Status<> st = write_rows(ctx, s.gemm_x.buffer.get(), x.subspan(start * dim_in, m * dim_in)); !st.ok())
        return st;
      Result<GpuEncoderHandle> enc = make_encoder(ctx, "gemm_nt");
      if (!enc.ok()) return fail(std::move(enc.error()));
      if (Status<> st = record_gemm_pass(ctx, enc->get(), group->get(), static_cast<uint32_t>(m),
                                         static_cast<uint32_t>(rows_out));
          !st.ok())
        return st;
      // Blocks until the chunk's values are in out, which is what allows the next iteration to
      // overwrite the shared input and parameter buffers.
      if (Status<> st = gpu_submit_readback(ctx, std::move(*enc), s.gemm_out.buffer.get(), s.gemm_readback,
                                            out.subspan(start * rows_out, m * rows_out), m * rows_out);
          !st.ok())
        return st;
    }
    return Unit{};
  });
  return finish_call(ctx, std::move(body));
}

// Expects the checks and the scratch setup of gpu_swiglu_mlp to be done and its lock held. A
// failure part way leaves the rows of earlier chunks written in out.
Status<> run_mlp_chunks(const GpuGemmContext& ctx, const GpuScratch& s, std::span<const float> x, uint64_t dim,
                        uint64_t inner, uint64_t rows, uint64_t chunk, const GpuBindGroup& fc11_group,
                        const GpuBindGroup& fc12_group, const GpuBindGroup& fc2_group, std::span<float> out) {
  const uint64_t limit = ctx.max_workgroups_per_dim;
  for (uint64_t start = 0; start < rows; start += chunk) {
    const uint64_t m = std::min(chunk, rows - start);
    // Exact, since inner is a multiple of 4. When the workgroups exceed one dimension's limit they
    // fold into a second: m = 8192 and inner = 4096 give a count of 8388608, and a workgroup size
    // of 64 makes 131072 groups. With a limit of 65535 the grid is 65535 × 3, more than needed, so
    // the true count is passed along in the parameters.
    const uint64_t count = m * inner / 4;
    const uint64_t total = ceil_div(count, ctx.swiglu_workgroup_size);
    const uint64_t groups_x = std::min(total, limit);
    // The lower bound of 1 avoids a division by zero when there is nothing to dispatch.
    const uint64_t groups_y = ceil_div(total, std::max<uint64_t>(groups_x, 1));
    if (groups_y > limit) return fail_msg("gate grid " + std::to_string(total) + " workgroups exceeds the dispatch limits");

    const auto u32 = [](uint64_t v) { return static_cast<uint32_t>(v); };
    // fc11 and fc12 have the same shape, so one block describes both. fc2 goes from inner back to
    // dim and needs its own, because all blocks are written before the passes are submitted
    // together.
    if (Status<> st = write_block(ctx, s.gemm_params.get(), GemmParams{u32(m), u32(inner), u32(dim / 4), 0}); !st.ok())
      return st;
    if (Status<> st = write_block(ctx, s.fc2_params.get(), GemmParams{u32(m), u32(dim), u32(inner / 4), 0}); !st.ok())
      return st;
    if (Status<> st = write_block(ctx, s.swiglu_params.get(), SwigluParams{u32(count), u32(groups_x), 0, 0}); !st.ok())
      return st;
    if (Status<> st = write_rows(ctx, s.gemm_x.buffer.get(), x.subspan(start * dim, m * dim)); !st.ok()) return st;

    Result<GpuEncoderHandle> enc = make_encoder(ctx, "mlp");
    if (!enc.ok()) return fail(std::move(enc.error()));
    // The order is part of the computation: the two inner-wide products come first, then the
    // swiglu pass, then fc2, whose dim-wide result is the one read back.
    if (Status<> st = record_gemm_pass(ctx, enc->get(), fc11_group.get(), u32(m), u32(inner)); !st.ok()) return st;
    if (Status<> st = record_gemm_pass(ctx, enc->get(), fc12_group.get(), u32(m), u32(inner)); !st.ok()) return st;
    char* err = nullptr;
    if (!tgpu_encoder_compute_pass(enc->get(), "swiglu", ctx.swiglu_pipeline.get(), s.swiglu_bind_group.get(),
                                   u32(groups_x), u32(groups_y), 1, &err))
      return fail_msg(take_gpu_text(err));
    if (Status<> st = record_gemm_pass(ctx, enc->get(), fc2_group.get(), u32(m), u32(dim)); !st.ok()) return st;
    if (Status<> st = gpu_submit_readback(ctx, std::move(*enc), s.gemm_out.buffer.get(), s.gemm_readback,
                                          out.subspan(start * dim, m * dim), m * dim);
        !st.ok())
      return st;
  }
  return Unit{};
}

Status<> gpu_swiglu_mlp(const GpuGemmContext& ctx, std::span<const float> x, uint64_t dim,
                        std::span<const float> fc11, std::span<const float> fc12, std::span<const float> fc2,
                        uint64_t inner, uint64_t rows, std::span<float> out) {
  if (Status<> st = check_gpu_failure(ctx); !st.ok()) return st;
  if (dim % 4 != 0 || inner % 4 != 0)
    return fail_msg(ctx.name + ": dim " + std::to_string(dim) + " / inner " + std::to_string(inner) +
                    " not multiples of 4");
  // One count serves all three matrices: fc11 and fc12 are inner rows of dim values, fc2 is dim
  // rows of inner values.
  const uint64_t weight_values = inner * dim;
  if (x.size() < rows * dim || out.size() != rows * dim || fc2.size() < weight_values ||
      fc11.size() < weight_values || fc12.size() < weight_values)
    return fail_msg(ctx.name + ": MLP operand shapes disagree");
  // Both widths are output widths of some pass, inner for fc11 and fc12 and dim for fc2, so each
  // must fit the grid.
  if (Status<> st = check_dispatch_grid(ctx, inner); !st.ok()) return st;
  if (Status<> st = check_dispatch_grid(ctx, dim); !st.ok()) return st;
  Result<uint64_t> chunk_rows = gpu_chunk_rows(ctx, rows, std::max(dim, inner));
  if (!chunk_rows.ok()) return fail(std::move(chunk_rows.error()));
  const uint64_t chunk = *chunk_rows;

  Result<std::unique_lock<std::mutex>> lock = lock_gpu_scratch(ctx);
  if (!lock.ok()) return fail(std::move(lock.error()));
  GpuScratch& s = ctx.scratch;
  // Input and output rows are both dim wide, so they get equal sizes; the last argument sizes the
  // inner-wide intermediates.
  if (Status<> st = ensure_scratch_buffers(ctx, s, dim * chunk * 4, dim * chunk * 4, true, inner * chunk * 4);
      !st.ok())
    return st;
  if (Status<> st = ensure_gemm_bind_group(ctx, s, 1, fc11); !st.ok()) return st;
  if (Status<> st = ensure_gemm_bind_group(ctx, s, 2, fc12); !st.ok()) return st;
  if (Status<> st = ensure_gemm_bind_group(ctx, s, 3, fc2); !st.ok()) return st;
  if (Status<> st = ensure_swiglu_bind_group(ctx, s); !st.ok()) return st;
  if (!s.gemm_x.buffer || !s.gemm_out.buffer || !s.gemm_readback.buffer)
    return fail_msg(ctx.name + ": scratch buffers missing after growth (invariant)");
  Result<GpuBindGroup> g11 = cached_bind_group(ctx, s, bind_group_key(fc11, 1));
  if (!g11.ok()) return fail(std::move(g11.error()));
  Result<GpuBindGroup> g12 = cached_bind_group(ctx, s, bind_group_key(fc12, 2));
  if (!g12.ok()) return fail(std::move(g12.error()));
  Result<GpuBindGroup> g2 = cached_bind_group(ctx, s, bind_group_key(fc2, 3));
  if (!g2.ok()) return fail(std::move(g2.error()));

  Status<> body = with_error_scopes(
      ctx, [&]() { return run_mlp_chunks(ctx, s, x, dim, inner, rows, chunk, *g11, *g12, *g2, out); });
  return finish_call(ctx, std::move(body));
}

}  // namespace tembic
