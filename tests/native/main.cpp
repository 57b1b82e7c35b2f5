// Test entry point. With --print-fingerprints the binary prints the grammar
// fingerprints of the built-in languages instead, so a test can compare them
// with those of another process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "language/qz_lang.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--print-fingerprints") == 0) {
    for (int i = 0; i < tembic::kBuiltinLanguageCount; ++i)
      std::printf("%016llx\n", static_cast<unsigned long long>(tembic::grammar_fingerprint(
                                   tembic::QzLang::builtin(static_cast<tembic::SupportLang>(i)))));
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
