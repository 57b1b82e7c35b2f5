// The per-index encoder switch "encoder.dir": the model directory that an
// index's dense channel uses, as the tuning command chose it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tembic {

// Writes `model_dir` and one line feed to "encoder.dir.tmp" in `dir`
// (created or truncated), flushes it and renames it over "encoder.dir".
// Returns the I/O error of the first failing step; `dir` itself is never
// created, and a failure leaves no temporary file behind.
Status<> write_index_encoder_dir(const std::string& dir, std::string_view model_dir);

}  // namespace tembic
