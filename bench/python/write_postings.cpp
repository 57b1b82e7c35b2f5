// Bench helper: gives the live generation of an index the warm-up files a
// search reads, made by the test fixtures' postings writer: "postings.bin"
// with one document per node (the terms of its name, signature and file
// name), stamped for the generation, and with --bm25 the tier record that
// switches the BM25 channel on.
//
//     write_postings INDEX_DIR [--bm25]
//
// search_bench.py compiles and runs it; it is not part of the build.
#include <cstdio>
#include <cstring>
#include <string>

#include "ann/ann_fixtures.h"

int main(int argc, char** argv) {
  using namespace tembic;
  if (argc < 2) {
    std::fprintf(stderr, "usage: write_postings INDEX_DIR [--bm25]\n");
    return 2;
  }
  const bool bm25 = argc > 2 && std::strcmp(argv[2], "--bm25") == 0;
  const std::string gen = current_generation_dir(argv[1]);
  auto graph = load_generation_graph(gen);
  if (!graph) {
    std::fprintf(stderr, "%s\n", graph.error().message.c_str());
    return 1;
  }
  const PostingsImage img =
      postings_of_documents(generation_stamp(*graph), graph->node_count, documents_of_graph(*graph));
  if (auto written = write_file_atomic(path_join(gen, "postings.bin"), img.bytes()); !written) {
    std::fprintf(stderr, "%s\n", written.error().message.c_str());
    return 1;
  }
  if (bm25) {
    auto written = write_ann_model_json(gen, lexical_tier_record(), Bm25Verdict{true, ""});
    if (!written) {
      std::fprintf(stderr, "%s\n", written.error().message.c_str());
      return 1;
    }
  }
  std::printf("%s: %zu terms over %llu nodes\n", gen.c_str(), img.entries.size(),
              static_cast<unsigned long long>(graph->node_count));
  return 0;
}
