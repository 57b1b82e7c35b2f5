// Test entry point. With --print-fingerprints the binary prints the grammar
// fingerprints of the built-in languages instead, so a test can compare them
// with those of another process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "base/parallel.h"
#include "language/qz_lang.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--print-fingerprints") == 0) {
    for (int i = 0; i < tembic::kBuiltinLanguageCount; ++i)
      std::printf("%016llx\n", static_cast<unsigned long long>(tembic::grammar_fingerprint(
                                   tembic::QzLang::builtin(static_cast<tembic::SupportLang>(i)))));
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int failed = RUN_ALL_TESTS();
  // The pool's workers end before the leak check at exit: one still ending
  // there is not scanned, and the caches it keeps in thread-local storage
  // would be reported as leaks.
  if (!tembic::par::finish_workers()) {
    std::fprintf(stderr, "the pool's workers could not be ended before exit: a thread still holds the pool\n");
    return 1;
  }
  return failed;
}
