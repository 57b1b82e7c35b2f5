// The switch files of an index ("encoder.dir", "dense.channel") and of its
// user ("encoder.dir" in the encoder home): one path or one word of text
// each. Every reader of them and every writer of the index's goes through
// here, so that a choice the tuning keeps is one the search follows. (The
// user's is written under the home's lock by the encoder installer's
// write_global_encoder_dir; the BM25 switch is a member of the tier record,
// model_tier_record.h.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tembic {

inline constexpr const char* kEncoderSwitchName = "encoder.dir";
inline constexpr const char* kDenseChannelSwitchName = "dense.channel";
// Every switch file of an index directory.
inline constexpr const char* kIndexSwitchNames[] = {kDenseChannelSwitchName, kEncoderSwitchName};

// A switch file holds one path or one word; a larger file is not one.
inline constexpr uint64_t kMaxSwitchFileBytes = uint64_t{1} << 16;

// The text of the switch file at `path` trimmed of white space at both
// ends; none when it is missing, not a regular file (a link is not
// followed), larger than kMaxSwitchFileBytes or not UTF-8.
std::optional<std::string> read_switch_text(const std::string& path);

// Writes `text` and one line feed to "<name>.tmp" in `dir` (created or
// truncated), flushes it and renames it over `name`. Returns the I/O error
// of the first failing step; `dir` itself is never created, and a failure
// leaves no temporary file behind.
Status<> write_switch_text(const std::string& dir, std::string_view name, std::string_view text);

// "encoder.dir" of an index: the model directory its dense channel uses, as
// the tuning command chose it; written as write_switch_text writes.
Status<> write_index_encoder_dir(const std::string& dir, std::string_view model_dir);

// Whether "dense.channel" in `index_dir` leaves the dense channel on: off
// only when read_switch_text gives exactly "off".
bool read_dense_channel(const std::string& index_dir);
// Writes "on" or "off" as write_switch_text writes.
Status<> write_dense_channel(const std::string& index_dir, bool on);

}  // namespace tembic
