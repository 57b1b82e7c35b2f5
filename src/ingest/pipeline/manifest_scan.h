// scan_manifest_parallel: the files of a source tree that a build indexes,
// found by the ignore-aware parallel walk (hidden entries skipped, ".ignore"
// honoured, git's ignore files inside a repository, the root's parent
// directories included, links not followed), kept when their language can be
// extracted, with size and modification time, sorted by path bytes.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "base/stop_request.h"
#include "ingest/pipeline/manifest.h"
#include "language/qz_lang.h"

namespace tembic {

// Whether the build's compiled rule set has an outline extractor or a
// reference table for a language. Called from several threads.
using RuleSetHasLanguage = std::function<bool(QzLang)>;

// Whether a file of `lang` is listed: one of the 32 built-in languages that
// are always extracted, or a language the rule set has tables for.
bool manifest_accepts_language(QzLang lang, const RuleSetHasLanguage& rule_set_has);

// Walks `root` (the canonical root, or the root as given). Entry paths are
// the root text joined with the relative components by "/", lossy UTF-8;
// times before 1970 give 0. Only regular files are listed. The first error of
// the walk (a missing root, an unreadable directory) fails the scan. Once
// `stop` is raised the walk ends soon after and the scan fails with
// `kInterruptedText`.
Result<Manifest> scan_manifest_parallel(const std::string& root, const RuleSetHasLanguage& rule_set_has,
                                        const StopRequest* stop = nullptr);

}  // namespace tembic
