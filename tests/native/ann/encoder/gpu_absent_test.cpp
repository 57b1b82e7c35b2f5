// A build without the GPU path: the maker gives the reason a machine without
// Vulkan gives, the backend keeps no context, and the GPU path of
// `gemm_dispatch` computes the processor's product.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ann/encoder/encoder_test_util.h"
#include "ann/encoder/gemm_dispatch.h"
#include "ann/encoder/gpu_backend.h"

namespace tembic {
namespace {

TEST(GpuAbsent, TheMakerGivesNoAdapterAndDispatchStaysOnTheProcessor) {
  GpuBackend backend;
  const GpuBackend::Made& made = backend.get_or_make([] { return make_gpu_gemm_context({}); });
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message.rfind("gpu-gemm: no GPU adapter", 0), 0u) << made.error().message;
  EXPECT_EQ(backend.context(), nullptr);

  std::mt19937 rng(5);
  const std::vector<float> x = random_floats(rng, 3 * 8), w = random_floats(rng, 4 * 8);
  std::vector<float> on_gpu_path(3 * 4), on_processor(3 * 4);
  ASSERT_TRUE(gemm_dispatch(GemmPath::Gpu, backend.context(), x, 8, w, nullptr, 4, on_gpu_path).ok());
  ASSERT_TRUE(gemm_dispatch(GemmPath::X86F32, nullptr, x, 8, w, nullptr, 4, on_processor).ok());
  EXPECT_EQ(bits_of(on_gpu_path), bits_of(on_processor));
}

}  // namespace
}  // namespace tembic
