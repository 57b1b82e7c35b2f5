// The files a generation holds beside its graph stores for the search: what
// a warm-up writes and its warm record lists, what a commit carries over
// from the previous generation, and what an open search watches for change.
// One table names each file with these facts; every list of such files (the
// warm record's names, "already warm", the search's identity check, the
// commit's carry) is drawn from it.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tembic {

// "warm.set", the record that publishes a generation's warm files as one set.
inline constexpr const char* kWarmRecordName = "warm.set";

struct WarmFileFacts {
  std::string_view name;
  // Written by a warm-up and listed by its warm record.
  bool listed;
  // Holds the stamp of the generation it was made for, and is not used for
  // another.
  bool stamped;
  // Written by a warm-up only with an encoder (the dense rows).
  bool needs_encoder;
  // Read by a search beside the graph: an open search is dropped when it
  // appears, goes or changes.
  bool searched;
  // Carried by a commit from the previous generation, by name, never read.
  bool carried;
};

// In the carry's order, which is also the warm record's order of names.
inline constexpr WarmFileFacts kWarmFileTable[] = {
    // {name, listed, stamped, needs_encoder, searched, carried}
    {"postings.bin", true, true, false, true, false},
    {"ann.bin", true, true, false, true, true},
    {"ann.files", true, true, false, true, true},
    {"ann.model.bin", false, false, false, true, true},
    {"ann.model.json", true, false, false, true, true},
    {"ann.calib", true, true, false, true, false},
    // Only carried: nothing in the module reads or writes it.
    {"ann.calibration.json", false, false, false, false, true},
    {"ann.stamp", true, true, false, true, true},
    {"ann.dense", true, true, true, true, false},
    {"ann.dense.json", true, true, true, true, false},
    // The record itself: its identity is watched on its own (content
    // included), so it is not among the searched files.
    {kWarmRecordName, false, true, false, false, true},
};

// The names of the table's rows that have fact `Fact`, in table order.
template <bool WarmFileFacts::*Fact>
consteval auto warm_file_names() {
  constexpr size_t count = [] {
    size_t n = 0;
    for (const WarmFileFacts& f : kWarmFileTable) n += f.*Fact ? 1 : 0;
    return n;
  }();
  std::array<std::string_view, count> out{};
  size_t at = 0;
  for (const WarmFileFacts& f : kWarmFileTable)
    if (f.*Fact) out[at++] = f.name;
  return out;
}

// Every file a warm record may list.
inline constexpr auto kWarmFileNames = warm_file_names<&WarmFileFacts::listed>();
// Every file of the generation whose identity an open search compares.
inline constexpr auto kSearchedWarmFiles = warm_file_names<&WarmFileFacts::searched>();

}  // namespace tembic
