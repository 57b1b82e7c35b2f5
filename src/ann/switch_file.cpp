#include "ann/switch_file.h"

#include "base/mapped_file.h"
#include "base/unicode_text.h"
#include "base/utf8.h"

namespace tembic {

std::optional<std::string> read_switch_text(const std::string& path) {
  auto text = read_file_no_follow(path, kMaxSwitchFileBytes);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::string(trim_white_space(*text));
}

}  // namespace tembic
