// A small resolution table built by hand: files and definitions in the order
// the owner pass would append them, references named by their texts.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "resolve/interner.h"
#include "resolve/reference_item.h"
#include "resolve/resolution_table.h"

namespace tembic::testing {

// Kind codes given to candidates. They are spelled out by hand, so they must agree with the codes
// the resolver filters on.
inline constexpr uint8_t kModule = 1;
inline constexpr uint8_t kClass = 3;
inline constexpr uint8_t kEnumMember = 7;
inline constexpr uint8_t kFunction = 8;
inline constexpr uint8_t kMethod = 9;
inline constexpr uint8_t kField = 11;
inline constexpr uint8_t kVariable = 13;
inline constexpr uint8_t kProperty = 12;
inline constexpr uint8_t kMacro = 19;

struct TableFixture {
  ShardedInterner in;
  ResolutionTable table;
  // Files and definitions draw from one counter, so no two share a node and hand-picked small
  // numbers stay free.
  uint64_t next_node = 1000;

  InternId id(std::string_view text) {
    auto r = in.intern_name(text);
    EXPECT_TRUE(r);
    // A failure is recorded and gives 0, the value also used for no owner.
    return r ? *r : 0;
  }
  std::string text(InternId i) { return std::string(*in.intern_text(i)); }

  uint64_t file(std::string_view path) {
    uint64_t node = next_node++;
    EXPECT_TRUE(table_add_file(table, in, path, node));
    return node;
  }
  // Appends to pending, so call it before finalize; append order decides which candidate comes
  // first.
  uint64_t def(std::string_view name, std::string_view path, std::string_view owner = {}, bool exported = false,
               uint8_t kind = kFunction) {
    uint64_t node = next_node++;
    table.append_pending(id(name), Candidate{node, owner.empty() ? 0 : id(owner), id(path), kind, exported,
                                             language_family_of_path(path)});
    return node;
  }
  // Call after the last definition and before lookups.
  void finalize() { ASSERT_TRUE(table_finalize(table)); }

  // The path needs no registered file; it is interned on the spot.
  ReferenceItem ref(std::string_view name, std::string_view path, uint8_t mode = 0, uint8_t kind = kRefCall) {
    ReferenceItem r;
    r.source = 1;
    r.name_id = id(name);
    r.path_id = id(path);
    r.mode = mode;
    r.kind = kind;
    return r;
  }
};

}  // namespace tembic::testing
