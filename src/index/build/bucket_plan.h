// The bucket plan of a full build: what a bucketed save of the sealed graph
// needs to know before the node store's map can be built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kg/node_store.h"

namespace tembic {

// With the bucketed layout, the input of the bucketed save: the source root
// text the file keys are taken relative to and the number of files of the
// build's manifest (which fixes the bucket count); none for the flat layout.
std::optional<BucketSaveRequest> prepare_bucket_plan(bool bucketed, const std::string& root_text, uint64_t file_count);

}  // namespace tembic
