/*
 * Turns the pin document into the list of files an install must fetch. Names and hub paths are
 * fixed here, while the host, digests and sizes come from the JSON text; parsing stops at the
 * first value that is absent or malformed, so a caller gets a complete list or an error. The
 * compiled-in text is parsed again on each call unless a list set through the test hook is in
 * place, which is returned as it stands.
 */
#include "index/encoder_install/pinned_files.h"

#include <array>
#include <mutex>

#include "ann/encoder/json_document.h"
#include "index/test_hooks.h"

namespace tembic {

namespace encoder_pins_data {
extern const char kText[];
}  // namespace encoder_pins_data

namespace {

// Name and hub path of each row, in install order.
constexpr std::array<std::pair<const char*, const char*>, 3> kRows = {{
    {"model.safetensors", "/nomic-ai/CodeRankEmbed/resolve/main/model.safetensors"},
    {"tokenizer.json", "/nomic-ai/CodeRankEmbed/resolve/main/tokenizer.json"},
    {"config.json", "/nomic-ai/CodeRankEmbed/resolve/main/config.json"},
}};

std::mutex g_override_mutex;
std::optional<std::vector<PinnedFile>> g_override;

Unexpected<Error> missing(const std::string& what) {
  return fail_msg("the encoder weights are not pinned: this build carries no " + what);
}

bool is_lower_hex_digest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

Result<std::vector<PinnedFile>> parse_encoder_pins(std::string_view json_text) {
  auto doc = parse_json_document(json_text);
  if (!doc) return fail_msg("deps/encoder_pins.json: " + doc.error().message);
  // A document that is not an object is replaced by a null value, on which find gives end(), so it
  // ends in the missing-host error.
  const nlohmann::json empty;
  const nlohmann::json& root = doc->is_object() ? *doc : empty;
  auto host = root.find("host");
  if (!root.is_object() || host == root.end() || !host->is_string() || host->get<std::string>().empty())
    return missing("model hub host");
  auto files = root.find("files");
  std::vector<PinnedFile> rows;
  for (const auto& [name, path] : kRows) {
    // The scan does not stop at a match, so of two entries with the same name the last one counts.
    const nlohmann::json* entry = nullptr;
    if (files != root.end() && files->is_array())
      for (const nlohmann::json& f : *files)
        if (f.is_object() && f.contains("name") && f["name"] == name) entry = &f;
    const std::string who = std::string(" of ") + name;
    if (entry == nullptr || !entry->contains("sha256") || !(*entry)["sha256"].is_string() ||
        !is_lower_hex_digest((*entry)["sha256"].get<std::string>()))
      return missing("sha256" + who);
    // A negative or fractional size is refused, as nlohmann::json does not hold it as an unsigned
    // number; 0 passes.
    if (!entry->contains("size") || !(*entry)["size"].is_number_unsigned()) return missing("size" + who);
    rows.push_back({name, "https://" + host->get<std::string>() + path, (*entry)["sha256"].get<std::string>(),
                    (*entry)["size"].get<uint64_t>()});
  }
  return rows;
}

Result<std::vector<PinnedFile>> pinned_encoder_files() {
  {
    // The lock is held while the list is copied, so a hook set at the same moment cannot change it
    // midway.
    std::lock_guard<std::mutex> lock(g_override_mutex);
    if (g_override) return *g_override;
  }
  return parse_encoder_pins(encoder_pins_data::kText);
}

void set_pinned_files_test_hook(std::optional<std::vector<PinnedFile>> files) {
  std::lock_guard<std::mutex> lock(g_override_mutex);
  g_override = std::move(files);
}

}  // namespace tembic
