/*
 * Moves accepted files of one generation directory into another, family by family or one top-level
 * file at a time. carry_generation_families turns its flags into pairs of name and predicate and
 * hands them to carry_generation_files, which walks the directories; carry_graph_file works by
 * itself. The first error returned ends a carry, and files already placed in the new generation
 * stay there.
 */
#include "kg/generation_carry.h"

#include <unistd.h>

#include "base/atomic_file.h"
#include "base/generation_layout.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/utf8.h"

namespace tembic {

namespace {

// Wording for the refusal messages below. Other leaves the switch and shares the final return, so
// there is no default label and a compiler can still warn when a new enumerator is left out.
std::string_view entry_kind(EntryType t) {
  switch (t) {
    case EntryType::Symlink: return "symbolic link";
    case EntryType::Directory: return "directory";
    case EntryType::Missing: return "missing";
    case EntryType::Regular: return "regular file";
    case EntryType::Other: break;
  }
  return "special file";
}

}  // namespace

Status<> carry_generation_files(const std::string& prior_gen, const std::string& new_gen,
                                const std::vector<CarriedFamily>& families, CarryEntries entries) {
  for (const auto& [name, accepts] : families) {
    const std::string to_dir = path_join(new_gen, name), from_dir = path_join(prior_gen, name);
    // Made before the previous side is looked at, so the new generation gets the directory even
    // when there is nothing to carry into it.
    if (auto r = make_dirs(to_dir); !r) return r;
    // Anything but a real directory, a link to one included, skips the whole family. Refuse does
    // not change this: it governs only the entries inside.
    if (entry_type(from_dir) != EntryType::Directory) continue;
    auto names = list_dir(from_dir);
    if (!names) continue;
    for (const std::string& file : *names) {
      // Names that are not UTF-8 are dropped before the predicate sees them, under Refuse as well.
      if (!is_valid_utf8(file) || !accepts(name + "/" + file)) continue;
      const std::string from = path_join(from_dir, file), to = path_join(to_dir, file);
      // Tested after the predicate, so an odd entry that the family does not claim cannot make
      // Refuse fail.
      if (const EntryType t = entry_type(from); t != EntryType::Regular) {
        if (entries == CarryEntries::PassOver) continue;
        return fail_msg(from + ": carried family entry is not a regular file: " + std::string(entry_kind(t)));
      }
      if (auto carried = hard_link_or_copy(from, to); !carried) return fail(std::move(carried).error());
    }
  }
  return Unit{};
}

Status<> carry_generation_families(const std::string& prior_gen, const std::string& new_gen, CarriedFamilies which,
                                   CarryEntries entries) {
  std::vector<CarriedFamily> families;
  const auto add = [&](const GenerationFamily& f) {
    // The predicate runs after this lambda has returned, so it captures a pointer by value and not
    // the reference parameter.
    const GenerationFamily* family = &f;  // an entry of the static table
    families.emplace_back(std::string(f.name), [family](std::string_view rel) { return is_family_file(*family, rel); });
  };
  if (which.stores)
    for (const GenerationFamily& f : kGenerationFamilies)
      if (f.store) add(f);
  // The lookup is dereferenced without a test, so the table must keep an entry named "products".
  if (which.products) add(*find_generation_family("products"));
  return carry_generation_files(prior_gen, new_gen, families, entries);
}

Result<bool> carry_graph_file(const std::string& prior_gen, const std::string& new_gen, const std::string& name) {
  const std::string from = path_join(prior_gen, name);
  const EntryType t = entry_type(from);
  if (t == EntryType::Missing) return false;
  if (t != EntryType::Regular)
    return fail_msg(from + ": carried graph file is not a regular file: " + std::string(entry_kind(t)));
  if (auto carried = hard_link_or_copy(from, path_join(new_gen, name)); !carried) return fail(std::move(carried).error());
  return true;
}

}  // namespace tembic
