// The three files of the encoder's pinned revision, with the digest and
// length each must have. The values come from deps/encoder_pins.json,
// compiled in; while a value there is missing, every install is refused
// before any request with a message naming the missing pin.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tembic {

struct PinnedFile {
  std::string name;    // file name inside the variant directory
  std::string url;     // HTTPS address on the model hub
  std::string sha256;  // 64 lowercase hexadecimal characters
  uint64_t size = 0;   // length in bytes
};

// The rows in install order: "model.safetensors", "tokenizer.json",
// "config.json". Fails with "the encoder weights are not pinned: this build
// carries no {what}" for the first missing value (the pins are compiled in
// from deps/encoder_pins.json, a file an installed module does not have).
Result<std::vector<PinnedFile>> pinned_encoder_files();

// The rows of a pin document (the compiled-in one's text, or another), as
// pinned_encoder_files checks them.
Result<std::vector<PinnedFile>> parse_encoder_pins(std::string_view json_text);

}  // namespace tembic
