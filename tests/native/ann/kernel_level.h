// Running a test on each kernel level: the levels this machine has, and a
// guard that forces one level for its scope.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ann/kernels.h"
#include "ann/test_hooks.h"

namespace tembic {

inline const char* kernel_level_name(KernelLevel level) {
  switch (level) {
    case KernelLevel::Portable: return "Portable";
    case KernelLevel::Sse41: return "Sse41";
    case KernelLevel::Avx2: return "Avx2";
  }
  return "?";
}

inline const KernelLevel kAllKernelLevels[] = {KernelLevel::Portable, KernelLevel::Sse41, KernelLevel::Avx2};

inline bool machine_has(KernelLevel level) {
  return static_cast<int>(level) <= static_cast<int>(detected_kernel_level());
}

// Forces `level` while alive; the level must be one the machine has.
class ForcedKernelLevel {
 public:
  explicit ForcedKernelLevel(KernelLevel level) { EXPECT_TRUE(set_kernel_level_test_hook(level)); }
  ~ForcedKernelLevel() { set_kernel_level_test_hook(std::nullopt); }
  ForcedKernelLevel(const ForcedKernelLevel&) = delete;
  ForcedKernelLevel& operator=(const ForcedKernelLevel&) = delete;
};

// A parameterised suite over the three levels; a level the machine lacks is
// skipped.
class EachKernelLevel : public ::testing::TestWithParam<KernelLevel> {
 protected:
  void SetUp() override {
    if (!machine_has(GetParam())) GTEST_SKIP() << kernel_level_name(GetParam()) << " is not available here";
    forced_.emplace(GetParam());
  }
  void TearDown() override { forced_.reset(); }

 private:
  std::optional<ForcedKernelLevel> forced_;
};

inline std::string kernel_level_param_name(const ::testing::TestParamInfo<KernelLevel>& info) {
  return kernel_level_name(info.param);
}

}  // namespace tembic
