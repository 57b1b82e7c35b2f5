// A small successor universe for the defs-changed phases, built in memory:
// two buckets, files A (rows 0-2) and B (rows 3-5) in bucket 0 and C (rows
// 6-7) in bucket 1. B is the edited file: its prior rows keep offsets 0 and
// 2 (mask 1, 0, 1) and its seal is a one-file graph of the given functions;
// B is the plan's only session file.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "index/incremental/defs_changed/identity.h"
#include "index/incremental/defs_changed/row_identity.h"
#include "kg/bucket_map.h"
#include "kg/graph_seal.h"
#include "kg/kg_fixtures.h"

namespace tembic::testing_dc {

inline constexpr uint64_t kA = 0xA, kB = 0xB, kC = 0xC;

struct Universe {
  std::shared_ptr<const BucketMap> prior_map;
  KnowledgeGraph prior;
  KnowledgeGraph seal;
  DefsChangedPlan plan;
  DefsChangedIdentity identity;
  std::vector<uint8_t> mask{1, 0, 1};

  // `functions` name the seal's definitions after its file row.
  explicit Universe(const std::vector<std::string>& functions = {"f", "g"}) {
    prior_map = build_bucket_map({0, 6, 8}, {{kA, 0, 3}, {kB, 3, 3}, {kC, 6, 2}}, 2);
    GraphWriter w;
    testing_kg::add_file(w, "b.py", functions);
    auto sealed = seal_graph(std::move(w));
    EXPECT_TRUE(sealed) << sealed.error().message;
    if (sealed) seal = std::move(*sealed);
    plan.session_files.push_back({.file_key = kB});
    plan.edited_files.push_back({kB, mask});
    const IdentityBlockInput in{mask, 3, 3, static_cast<uint32_t>(seal.node_count), kB};
    identity.rows = build_row_identity(std::span(&in, 1));
    identity.blocks.push_back({&seal, 0});
    identity.touched = {0};
    auto successor = successor_bucket_map(identity.rows, *prior_map);
    EXPECT_TRUE(successor) << successor.error().message;
    if (successor) identity.successor = *successor;
    identity.session_keys = {kB};
    identity.session_ranges.push_back({3, 3 + seal.node_count});
  }

  DefsChangedContext context(const std::string& staging = "", const std::string& prior_dir = "") const {
    return DefsChangedContext{.staging_dir = staging,
                              .prior_dir = prior_dir,
                              .prior = prior,
                              .seals = {},
                              .plan = plan,
                              .prior_map = prior_map,
                              .identity = identity};
  }
};

}  // namespace tembic::testing_dc
