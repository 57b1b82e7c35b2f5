/*
 * Turns the layout flag into a filled save request or none, checking neither value.
 */
#include "index/build/bucket_plan.h"

namespace tembic {

std::optional<BucketSaveRequest> prepare_bucket_plan(bool bucketed, const std::string& root_text, uint64_t file_count) {
  if (!bucketed) return std::nullopt;
  return BucketSaveRequest{root_text, file_count};
}

}  // namespace tembic
