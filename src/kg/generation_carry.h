// Carrying whole families of the previous generation into a new one: each
// accepted file appears in the new generation by hard link, or by copy where
// linking fails, so the new generation is complete by itself.
#pragma once

#include <cstdint>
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

// What a carry does with an accepted entry that is not a regular file.
enum class CarryEntries : uint8_t {
  PassOver,  // leaves it out of the new generation
  Refuse,    // fails with "<path>: carried family entry is not a regular file: {}"
};

// Only regular files are carried: a link or other entry in the previous
// generation is never followed; `entries` says whether it is passed over or
// refuses the carry. A missing previous family is not an error.
Status<> carry_generation_files(const std::string& prior_gen, const std::string& new_gen,
                                const std::vector<CarriedFamily>& families,
                                CarryEntries entries = CarryEntries::PassOver);

// Which families of the layout table (kGenerationFamilies) a carry takes.
struct CarriedFamilies {
  bool stores = false;    // every store family (GenerationFamily::store)
  bool products = false;  // the bucketed products pack
};

// The chosen families, store families first in table order, each with the
// files is_family_file accepts, carried as carry_generation_files does.
Status<> carry_generation_families(const std::string& prior_gen, const std::string& new_gen, CarriedFamilies which,
                                   CarryEntries entries = CarryEntries::PassOver);

// One top-level file ("names.idx", "graph.bin", "reach.bin") of the previous
// generation into the new one, replacing any entry of that name there. False
// when the previous generation has no such entry; fails with "<path>: carried
// graph file is not a regular file: {}" when it has one that is not a
// regular file, and with the error of a failed copy.
Result<bool> carry_graph_file(const std::string& prior_gen, const std::string& new_gen, const std::string& name);

}  // namespace tembic
