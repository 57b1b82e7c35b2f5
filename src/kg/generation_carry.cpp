#include "kg/generation_carry.h"

#include <unistd.h>

#include "base/atomic_file.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/utf8.h"

namespace tembic {

Status<> carry_generation_files(const std::string& prior_gen, const std::string& new_gen,
                                const std::vector<CarriedFamily>& families) {
  for (const auto& [name, accepts] : families) {
    const std::string to_dir = path_join(new_gen, name), from_dir = path_join(prior_gen, name);
    if (auto r = make_dirs(to_dir); !r) return r;
    if (entry_type(from_dir) != EntryType::Directory) continue;
    auto names = list_dir(from_dir);
    if (!names) continue;
    for (const std::string& file : *names) {
      if (!is_valid_utf8(file) || !accepts(name + "/" + file)) continue;
      const std::string from = path_join(from_dir, file), to = path_join(to_dir, file);
      if (entry_type(from) != EntryType::Regular) continue;
      if (auto carried = hard_link_or_copy(from, to); !carried) return fail(std::move(carried).error());
    }
  }
  return Unit{};
}

}  // namespace tembic
