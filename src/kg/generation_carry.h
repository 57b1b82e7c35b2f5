// Carrying whole families of the previous generation into a new one: each
// accepted file appears in the new generation by hard link, or by copy where
// linking fails, so the new generation is complete by itself.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tembic {

// A family: its subdirectory and the predicate over generation-relative paths
// ("<name>/<file name>") that says which files belong to it.
using FamilyFilePredicate = std::function<bool(std::string_view)>;
using CarriedFamily = std::pair<std::string, FamilyFilePredicate>;

// Only regular files are carried; a link or other entry in the previous
// generation is passed over. A missing previous family is not an error.
Status<> carry_generation_files(const std::string& prior_gen, const std::string& new_gen,
                                const std::vector<CarriedFamily>& families);

}  // namespace tembic
