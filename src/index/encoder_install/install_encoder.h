// Installing the encoder: the pinned files fetched over HTTPS into a variant
// directory of the models directory M, each accepted only when its SHA-256
// digest and length equal the pinned ones, and an existing file reused when
// its digest does. The f16 variant converts the 32-bit weights (from a
// verifying f32 install in M, else downloaded into its own directory).
// Installs into one M are serialised by a lock file there ("install.lock").
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/stop_request.h"
#include "index/encoder_install/pinned_files.h"

namespace tembic {

// Receives each progress message as it is produced, in order.
using InstallNotify = std::function<void(std::string_view message)>;

// Installs the f32 ("coderankembed-f32") or the f16 ("coderankembed-f16")
// variant into `models_dir`, else `TEMBIC_MODELS_DIR`, else the home's
// "models". Returns the variant directory, or the first failure's message;
// files installed before a failure stay in place. A download ends with
// "download interrupted" once `stop` (possibly null) is raised.
Result<std::string> install_encoder_variant(bool f16, const std::optional<std::string>& models_dir,
                                            const InstallNotify& notify, const StopRequest* stop = nullptr);

// Puts `file` into `variant_dir` under its name: kept when it already holds
// the pinned digest, else downloaded to "<name>.part", checked and renamed.
// A body that runs past the pinned size ends the download at once ("{name}:
// download runs past the pinned size of {size} bytes — refusing to install")
// and its ".part" file is deleted.
Status<> fetch_pinned_file(const std::string& variant_dir, const PinnedFile& file, const InstallNotify& notify,
                           const StopRequest* stop = nullptr);

}  // namespace tembic
