// Which files a generation holds: one table of its top-level files and one of
// its bucketed families. Every listing of a generation's files (the commit's
// scrub, flush, reuse check and flat migration, the content identifier's
// selection, the stamp-only commit's carry) and every family-file predicate is
// derived from these two tables.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/warm_files.h"

namespace tembic {

// What a stamp-only commit does with a top-level file of the previous
// generation in one store layout.
enum class StampCarry : unsigned char {
  None,             // neither required nor carried
  Linked,           // must exist; carried by link or copy
  LinkedIfPresent,  // carried when it is a regular file
  Rewritten,        // must exist; the commit writes a new one
};

struct TopLevelFile {
  std::string_view name;
  // A generation file: listed, flushed, compared for reuse, covered by the
  // content identifier of a flat generation and removed by a flat migration.
  // Otherwise only kept by the scrub.
  bool listed;
  // Listed in a bucketed generation too.
  bool listed_when_bucketed;
  // Covered by the content identifier of a bucketed generation.
  bool covers_bucketed;
  StampCarry flat_carry;
  StampCarry bucketed_carry;
};

// In listing order (which is the content identifier's order for a flat
// generation).
inline constexpr TopLevelFile kTopLevelFiles[] = {
    {"dataflow.bin", true, true, true, StampCarry::Linked, StampCarry::Linked},
    {"reach.bin", true, true, true, StampCarry::Linked, StampCarry::Linked},
    {"evidence.bin", true, true, false, StampCarry::Linked, StampCarry::None},
    {"graph.bin", true, false, false, StampCarry::Linked, StampCarry::LinkedIfPresent},
    {"graph.stamp", false, false, false, StampCarry::None, StampCarry::LinkedIfPresent},
    {"manifest.bin", true, true, true, StampCarry::Rewritten, StampCarry::Rewritten},
    {"names.idx", true, false, false, StampCarry::Linked, StampCarry::LinkedIfPresent},
    {"nodes.tseg", true, true, false, StampCarry::Linked, StampCarry::None},
    // The flat products pack; the stamp-only commit handles both pack layouts
    // itself.
    {"products.idx", true, true, false, StampCarry::None, StampCarry::None},
    {"products.pack", true, true, false, StampCarry::None, StampCarry::None},
    {"strings.heap", true, true, false, StampCarry::Linked, StampCarry::None},
};

// A bucketed family: its directory holds "toc.bin" (covered by the content
// identifier of a bucketed generation) and bucket files named by one to five
// decimal digits and one of its suffixes.
struct GenerationFamily {
  std::string_view name;
  std::string_view suffix;
  std::string_view second_suffix;  // empty when the family has one
  // Carried whole by a stamp-only commit of a bucketed store layout (the
  // products family goes with the bucketed pack instead).
  bool store;
};

// In the fixed family order.
inline constexpr GenerationFamily kGenerationFamilies[] = {
    {"products", ".pack", "", false}, {"nodes", ".tseg", ".heap", true}, {"evidence", ".bin", "", true},
    {"edges", ".bin", "", true},      {"usage", ".idx", "", true},       {"sigs", ".bin", "", true},
};

// The dense-channel files every commit carries from the previous generation
// when the new one lacks them, the warm record that lists them among them
// (the rows of base/warm_files.h a commit carries); never listed as
// generation files.
inline constexpr auto kCarriedDenseFiles = warm_file_names<&WarmFileFacts::carried>();

// The family named `name`, or null.
const GenerationFamily* find_generation_family(std::string_view name);

// Whether a generation-relative path ("/" separated) is a file of `family`:
// "<family>/toc.bin" or "<family>/" + one to five decimal digits + one of
// its suffixes. Exact, case-sensitive.
bool is_family_file(const GenerationFamily& family, std::string_view relative);
bool is_family_file(std::string_view family_name, std::string_view relative);

// Whether a directory is a bucketed generation: its "nodes/toc.bin" is a
// regular file.
bool is_bucketed_generation(const std::string& dir);

// The files the content identifier of a bucketed generation covers, in byte
// order: the covered top-level files and every family's "toc.bin".
std::vector<std::string> bucketed_content_id_files();

}  // namespace tembic
