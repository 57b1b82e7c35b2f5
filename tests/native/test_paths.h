// Paths of this build that the tests read: the test data folder and the
// grammar library the dynamic-language tests load.
#pragma once

namespace tembic::test_paths {

extern const char* const kDataDir;
extern const char* const kGrammarLib;

}  // namespace tembic::test_paths
