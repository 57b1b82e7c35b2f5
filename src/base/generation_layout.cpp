/*
 * Answers layout questions from the header's tables: a path is split into family directory and
 * file name, and the name must be toc.bin or digits plus one of the family's suffixes.
 */
#include "base/generation_layout.h"

#include <algorithm>

#include "base/safe_fs.h"

namespace tembic {

namespace {

bool bucket_name_ok(std::string_view name, std::string_view suffix) {
  // Every name ends with an empty suffix, so without this check a family lacking a second suffix
  // would accept "edges/12".
  if (suffix.empty() || !name.ends_with(suffix)) return false;
  std::string_view digits = name.substr(0, name.size() - suffix.size());
  if (digits.empty() || digits.size() > 5) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

const GenerationFamily* find_generation_family(std::string_view name) {
  for (const GenerationFamily& f : kGenerationFamilies)
    if (f.name == name) return &f;
  return nullptr;
}

bool is_family_file(const GenerationFamily& family, std::string_view rel) {
  // The slash test keeps "nodesx/toc.bin" out of "nodes"; the size test before it keeps the index
  // in range.
  if (!rel.starts_with(family.name) || rel.size() == family.name.size() || rel[family.name.size()] != '/') return false;
  std::string_view name = rel.substr(family.name.size() + 1);
  if (name == "toc.bin") return true;
  return bucket_name_ok(name, family.suffix) || bucket_name_ok(name, family.second_suffix);
}

bool is_family_file(std::string_view family_name, std::string_view rel) {
  const GenerationFamily* f = find_generation_family(family_name);
  return f && is_family_file(*f, rel);
}

bool is_bucketed_generation(const std::string& dir) {
  return entry_type(path_join(dir, "nodes/toc.bin")) == EntryType::Regular;
}

std::vector<std::string> bucketed_content_id_files() {
  std::vector<std::string> out;
  for (const TopLevelFile& f : kTopLevelFiles)
    if (f.covers_bucketed) out.emplace_back(f.name);
  for (const GenerationFamily& f : kGenerationFamilies) out.push_back(std::string(f.name) + "/toc.bin");
  // Neither table is in byte order for these names, so the promised order comes from this sort.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tembic
