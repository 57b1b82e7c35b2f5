// A generation directory of three warm files and the record listing each,
// for the tests of the warm record's reader and writer.
#pragma once

#include <cstdint>
#include <string>

#include "ann/warm_record.h"
#include "fs_fixture.h"

namespace tembic {

inline constexpr uint64_t kStamp = 0x0123456789abcdefULL;

// Three warm files, two of them of one size, and the record listing each.
struct WarmDir {
  TempTree tree;
  WarmRecord record;

  WarmDir() {
    record.stamp = kStamp;
    add("postings.bin", "postings of the generation\n");
    add("ann.calib", "calibration of the generation\n");
    add("ann.stamp", "stamp of the generation   \n");  // as long as the postings
  }
  void add(const std::string& name, const std::string& bytes) {
    tree.write(name, bytes);
    const std::string path = tree / name;
    record.files.push_back({name, bytes.size(), *warm_file_digest(path, bytes.size()), {}});
  }
  const WarmRecordEntry& entry(const std::string& name) const { return *record.find(name); }
  void write_record(const WarmRecord& r) const { tree.write(kWarmRecordName, warm_record_text(r)); }
  std::string dir() const { return tree.root(); }
};

}  // namespace tembic
