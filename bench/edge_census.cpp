// Census of the resolved edges of a built index: per relation (calls,
// implements, of_type), how many edges cross language families, how many
// reach a kind their relation cannot target, and how many Rust calls reach an
// in-tree enum variant named Ok, Some, Err or None. With --list it prints
// every such edge as "relation grade source -> target (kind)".
//
//   edge_census <index dir> [--list]
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "index/generation/graph_load.h"
#include "graph/adjacency.h"
#include "kg/node_access.h"
#include "resolve/language_family.h"
#include "resolve/reference_item.h"

using namespace tembic;

namespace {

// The two faults are counted independently: an edge that crosses families and also reaches a wrong
// kind adds to both, so their sum can exceed the number of bad edges.
struct Tally {
  uint64_t edges = 0;
  uint64_t cross_family = 0;
  uint64_t wrong_kind = 0;
};

const char* relation_name(uint8_t rel) {
  switch (rel) {
    case 1: return "calls";
    case 4: return "implements";
    case 5: return "of_type";
    default: return "?";
  }
}

// Translates an edge's relation code into the reference kind that kind_can_be_target expects.
// Calls take the default branch, so a relation newly let through the filter in main needs its own
// case here and in relation_name.
uint8_t ref_kind_of_relation(uint8_t rel) {
  switch (rel) {
    case 4: return kRefImplements;
    case 5: return kRefOfType;
    default: return kRefCall;
  }
}

// The size test comes first because substr would throw on the wrapped offset of a string shorter
// than the suffix.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: edge_census <index dir> [--list]\n");
    return 2;
  }
  const bool list = argc > 2 && std::strcmp(argv[2], "--list") == 0;
  auto graph = load_graph(argv[1]);
  if (!graph) {
    std::fprintf(stderr, "load: %s\n", graph.error().message.c_str());
    return 1;
  }
  // Ordered by relation code, which fixes the order of the summary lines. A relation without
  // counted edges gets no entry and so no line.
  std::map<uint8_t, Tally> tallies;
  uint64_t rust_calls = 0;
  uint64_t rust_prelude_variants = 0;
  for (uint64_t src = 0; src < graph->node_count; ++src) {
    auto targets = csr_targets(graph->forward, src);
    auto kinds = csr_kinds(graph->forward, src);
    // Nodes whose adjacency cannot be read are passed over silently, like those without outgoing
    // edges.
    if (!targets || !kinds || targets->empty()) continue;
    auto from = node_row(*graph, src);
    if (!from) continue;
    const LanguageFamily from_family = language_family_of_path(from->path);
    for (size_t i = 0; i < targets->size(); ++i) {
      // Each kind entry packs the relation in its low byte and the grade above it: 0x0204 is
      // relation 4 (implements) with grade 2. Entry i describes target i.
      const uint8_t rel = static_cast<uint8_t>((*kinds)[i] & 0xFF);
      const uint8_t grade = static_cast<uint8_t>((*kinds)[i] >> 8);
      if (rel != 1 && rel != 4 && rel != 5) continue;
      auto to = node_row(*graph, (*targets)[i]);
      if (!to) continue;
      Tally& t = tallies[rel];
      // Counted only once both end rows have been read, so the percentages leave out edges with an
      // unreadable end.
      ++t.edges;
      const LanguageFamily to_family = language_family_of_path(to->path);
      // The test runs from source to target, so the argument order matters if reach between
      // families is not symmetric.
      const bool cross = !family_reaches(from_family, to_family);
      const bool wrong = !kind_can_be_target(ref_kind_of_relation(rel), static_cast<uint8_t>(to->kind));
      t.cross_family += cross ? 1 : 0;
      t.wrong_kind += wrong ? 1 : 0;
      bool prelude = false;
      // The caller's file decides what counts as a Rust call; the target may be in any language.
      if (rel == 1 && ends_with(from->path, ".rs")) {
        ++rust_calls;
        prelude = to->kind == NodeKind::EnumMember &&
                  (to->name == "Ok" || to->name == "Some" || to->name == "Err" || to->name == "None");
        rust_prelude_variants += prelude ? 1 : 0;
      }
      if (list) {
        // The precision form bounds each string by its length, so none needs a terminating NUL.
        std::printf("%s %u %.*s:%.*s -> %.*s:%.*s (kind %u)%s%s%s\n", relation_name(rel), grade,
                    static_cast<int>(from->path.size()), from->path.data(), static_cast<int>(from->name.size()),
                    from->name.data(), static_cast<int>(to->path.size()), to->path.data(),
                    static_cast<int>(to->name.size()), to->name.data(), static_cast<unsigned>(to->kind),
                    cross ? " cross-family" : "", wrong ? " wrong-kind" : "", prelude ? " prelude-variant" : "");
      }
    }
  }
  for (const auto& [rel, t] : tallies) {
    std::printf("%-10s edges %8llu  cross-family %8llu (%.2f%%)  wrong-kind %8llu (%.2f%%)\n", relation_name(rel),
                static_cast<unsigned long long>(t.edges), static_cast<unsigned long long>(t.cross_family),
                t.edges ? 100.0 * t.cross_family / t.edges : 0.0, static_cast<unsigned long long>(t.wrong_kind),
                t.edges ? 100.0 * t.wrong_kind / t.edges : 0.0);
  }
  // Without Rust calls the share prints as 0.00% instead of dividing by zero; 3 variants in 200
  // calls print 1.50%.
  std::printf("rust calls %llu  to in-tree variants Ok/Some/Err/None %llu (%.2f%%)\n",
              static_cast<unsigned long long>(rust_calls), static_cast<unsigned long long>(rust_prelude_variants),
              rust_calls ? 100.0 * rust_prelude_variants / rust_calls : 0.0);
  return 0;
}
