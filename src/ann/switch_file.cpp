/*
 * Keeps each setting as one line of text in its own small file: writes go through a temporary file
 * that finish() puts in place, and reads trim the line feed the writer appended, so text without
 * outer white space comes back unchanged.
 */
#include "ann/switch_file.h"

#include "base/atomic_file.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/unicode_text.h"
#include "base/utf8.h"

namespace tembic {

std::optional<std::string> read_switch_text(const std::string& path) {
  auto text = read_file_no_follow(path, kMaxSwitchFileBytes);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::string(trim_white_space(*text));
}

Status<> write_switch_text(const std::string& dir, std::string_view name, std::string_view text) {
  const std::string path = path_join(dir, std::string(name));
  auto w = AtomicFileWriter::create(path, path + ".tmp");
  if (!w) return fail(std::move(w).error());
  std::string line(text);
  line += '\n';
  if (auto st = w->write(line); !st) return st;
  return w->finish();
}

Status<> write_index_encoder_dir(const std::string& dir, std::string_view model_dir) {
  return write_switch_text(dir, kEncoderSwitchName, model_dir);
}

bool read_dense_channel(const std::string& index_dir) {
  // A missing or unreadable file gives nullopt, which compares unequal to "off", so the channel
  // defaults to on; so does other text such as "OFF".
  return read_switch_text(path_join(index_dir, kDenseChannelSwitchName)) != "off";
}

Status<> write_dense_channel(const std::string& index_dir, bool on) {
  return write_switch_text(index_dir, kDenseChannelSwitchName, on ? "on" : "off");
}

}  // namespace tembic
