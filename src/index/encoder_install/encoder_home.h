// The per-user encoder home H: the installer's default models directory and
// the global enable file "encoder.dir", which names the encoder model
// directory every index uses when it names none of its own. The variables
// are read on every call; nothing is cached.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace tembic {

// `TEMBIC_HOME` unchanged (even empty), else `HOME` joined with ".tembic",
// else "no home directory (set TEMBIC_HOME)".
Result<std::string> tembic_home_dir();

// H joined with "encoder.dir", or the same message.
Result<std::string> global_encoder_dir_path();

// The models directory: `models_dir` when given, else `TEMBIC_MODELS_DIR`
// unchanged when set, else H joined with "models".
Result<std::string> resolve_models_dir(const std::optional<std::string>& models_dir);

// Writes `model_dir` (unchanged, not tested) and a line feed to
// "encoder.dir.tmp", flushes it and renames it over "encoder.dir", creating
// H with its parents first ("creating {}: {}"; "writing {}: {}" for the
// temporary or the rename). Holds the home's lock meanwhile. Returns the
// enable file's path.
Result<std::string> write_global_encoder_dir(const std::string& model_dir);

// Deletes the global enable file: true when one was deleted, false when
// there was none, "removing {}: {}" (its path, the system's error text) on
// any other failure. Holds the home's lock while it deletes.
Result<bool> remove_global_encoder_dir();

}  // namespace tembic
