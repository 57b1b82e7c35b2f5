/*
 * Extracts small built-in samples with the given rules and joins shortfalls in outline items or
 * reference rows into one message. The full and the per-language check both go through
 * cached_canaries, which picks the samples, asks canary_outcome for each in parallel and reports
 * failures in table order. canary_outcome holds the shared state, a process-wide map of results,
 * and leaves the extraction itself to check_canary. run_selfcheck_canaries does the same work
 * without the cache and without reading the environment. Languages registered at run time take a
 * separate path that extracts one sample after another and stops at the first failure.
 */
#include "ingest/pipeline/self_check.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/env.h"
#include "ingest/pipeline/extract_file.h"
#include "ingest/pipeline/extraction_key.h"
#include "language/grammar_digest.h"
#include "language/qz_lang.h"

namespace tembic {
namespace {

// A row holds the path, the source text, the least number of items, the least number of references
// and the language index. The Rust row, for instance, needs at least 2 items and 2 references and
// has index 36. Row order is the order in which failures are reported, not index order. Each row
// asks for at least one item, so an extraction without a product fails even where the reference
// minimum is 0, as for CSS. An index may appear only once: two rows with the same index would
// share a cache slot, and one would receive the outcome of the other.
constexpr Canary kCanaries[] = {
    {"tembic-selfcheck/canary.rs", "use canary_dep::helper;\n\npub struct Canary {\n  pub field: u32,\n}\n\nfn canary() {\n  helper();\n}\n", 2, 2, 36},  // rust
    {"tembic-selfcheck/canary.py", "from canary_dep import helper\n\nclass Canary:\n    def method(self):\n        helper()\n\ndef canary():\n    helper()\n", 2, 2, 33},  // python
    {"tembic-selfcheck/canary.go", "package canary\n\nimport \"canary/dep\"\n\ntype Canary struct{}\n\nfunc run() {\n\thelper()\n}\n", 2, 2, 10},  // go
    {"tembic-selfcheck/canary.js", "import { helper } from \"./dep\";\n\nclass Canary {}\n\nfunction canary() {\n  helper();\n}\n", 2, 2, 17},  // javascript
    {"tembic-selfcheck/canary.ts", "import { helper } from \"./dep\";\n\nclass Canary {}\n\nfunction canary(): void {\n  helper();\n}\n", 2, 2, 44},  // typescript
    {"tembic-selfcheck/canary.tsx", "import { helper } from \"./dep\";\n\nfunction canary(): void {\n  helper();\n}\n", 1, 2, 43},  // tsx
    {"tembic-selfcheck/canary.c", "void helper(void);\n\nstruct canary {\n  int field;\n};\n\nvoid canary_run(void) {\n  helper();\n}\n", 2, 1, 1},  // c
    {"tembic-selfcheck/canary.cpp", "void helper();\n\nclass Canary {\npublic:\n  int field;\n};\n\nvoid canary_run() {\n  helper();\n}\n", 2, 1, 4},  // cpp
    {"tembic-selfcheck/canary.java", "import canary.Helper;\n\nclass Canary {\n  void run() {\n    helper();\n  }\n}\n", 1, 2, 16},  // java
    {"tembic-selfcheck/canary.cs", "using Canary.Dep;\n\nclass Canary {\n  void Run() {\n    Helper();\n  }\n}\n", 1, 1, 5},  // c_sharp
    {"tembic-selfcheck/canary.kt", "import canary.helper\n\nclass Canary\n\nfun run() {\n  helper()\n}\n", 2, 2, 21},  // kotlin
    {"tembic-selfcheck/canary.swift", "import Foundation\n\nstruct Canary {}\n\nfunc run() {\n  helper()\n}\n", 2, 2, 41},  // swift
    {"tembic-selfcheck/canary.rb", "require \"canary\"\n\nclass Canary\n  def run\n    helper()\n  end\nend\n", 1, 1, 35},  // ruby
    {"tembic-selfcheck/canary.php", "<?php\nuse Canary\\Helper;\n\nclass Canary {\n  function run() {\n    helper();\n  }\n}\n", 1, 2, 29},  // php
    {"tembic-selfcheck/canary.dart", "import 'dep.dart';\n\nclass Canary {}\n\nvoid run() {\n  helper();\n}\n", 2, 2, 7},  // dart
    {"tembic-selfcheck/canary.scala", "import canary.helper\n\nclass Canary {\n  def run(): Unit = helper()\n}\n", 1, 2, 37},  // scala
    {"tembic-selfcheck/canary.lua", "local dep = require(\"dep\")\n\nfunction canary()\n  helper()\nend\n", 1, 2, 22},  // lua
    {"tembic-selfcheck/canary.sh", "canary() {\n  helper\n}\n", 1, 1, 0},  // bash
    {"tembic-selfcheck/canary.ex", "defmodule Canary do\n  import Helper\n\n  def run do\n    helper()\n  end\nend\n", 1, 2, 9},  // elixir
    {"tembic-selfcheck/canary.hs", "module Canary where\n\nimport Helper\n\ncanary :: Int -> Int\ncanary x = helper x\n", 1, 1, 12},  // haskell
    {"tembic-selfcheck/canary.sol", "contract Canary {\n  function run() public {\n    helper();\n  }\n}\n", 1, 1, 40},  // solidity
    {"tembic-selfcheck/canary.nix", "{ helper }:\n{\n  out = helper \"x\";\n}\n", 1, 1, 28},  // nix
    {"tembic-selfcheck/canary.tf", "resource \"canary\" \"c\" {\n  value = helper(\"x\")\n}\n", 1, 1, 13},  // hcl
    {"tembic-selfcheck/canary.css", ".canary {\n  color: red;\n}\n", 1, 0, 6},  // css
    {"tembic-selfcheck/canary.html", "<html>\n<body>\n<div id=\"canary\"></div>\n</body>\n</html>\n", 1, 0, 14},  // html
    {"tembic-selfcheck/canary.json", "{\n  \"canary\": 1\n}\n", 1, 0, 20},  // json
    {"tembic-selfcheck/canary.md", "# Canary\n\nBody.\n", 1, 0, 24},  // markdown
    {"tembic-selfcheck/canary.yml", "canary: 1\n", 1, 0, 48},  // yaml
    {"tembic-selfcheck/Dockerfile", "FROM alpine:3\nARG VERSION=1\nENV KEY=value\n", 3, 0, 8},  // dockerfile
    {"tembic-selfcheck/Makefile", "VAR := 1\n\nall: dep\n\techo hi\n", 2, 0, 23},  // make
    {"tembic-selfcheck/CMakeLists.txt", "function(canary_fn arg)\nendfunction()\n", 1, 0, 2},  // cmake
    {"tembic-selfcheck/canary.ini", "top = 1\n\n[section]\nkey = value\n", 2, 0, 15},  // ini
    {"tembic-selfcheck/canary.xml", "<root><child attr=\"1\"/></root>\n", 1, 0, 45},  // xml
    {"tembic-selfcheck/canary.proto", "syntax = \"proto3\";\nmessage Canary {\n  string name = 1;\n}\n", 1, 0, 30},  // proto
    {"tembic-selfcheck/canary.graphql", "type Canary {\n  id: ID\n}\n\nenum Kind {\n  A\n}\n", 2, 0, 11},  // graphql
    {"tembic-selfcheck/canary.sql", "CREATE TABLE canary (id INT);\nSELECT count(id) FROM canary;\n", 1, 1, 39},  // sql
    {"tembic-selfcheck/canary.m", "#include \"dep.h\"\n\n@interface Canary : Base\n@end\n\n@implementation Canary\n- (void)run { helper(); }\n@end\n", 2, 2, 26},  // objc
    {"tembic-selfcheck/canary.pl", "use Canary::Dep;\n\nsub canary {\n  helper();\n}\n", 1, 2, 31},  // perl
    {"tembic-selfcheck/canary.zig", "const std = @import(\"std\");\n\nfn canary() void {\n    helper();\n}\n", 1, 2, 46},  // zig
    {"tembic-selfcheck/canary.erl", "-module(canary).\n-behaviour(gen_server).\n\ncanary() ->\n    helper().\n", 1, 2, 3},  // erlang
    {"tembic-selfcheck/canary.ml", "open Dep\n\nlet canary x = helper x\n", 1, 2, 27},  // ocaml
    {"tembic-selfcheck/canary.R", "library(dep)\n\ncanary <- function(x) {\n  helper(x)\n}\n", 1, 2, 34},  // r
    {"tembic-selfcheck/canary.jl", "using Dep\n\nfunction canary(x)\n    helper(x)\nend\n", 1, 2, 18},  // julia
    {"tembic-selfcheck/canary.ps1", "function Invoke-Canary {\n  Write-Host \"hi\"\n}\n", 1, 1, 32},  // powershell
    {"tembic-selfcheck/canary.vue", "<template><div/></template>\n<script>\nfunction canary() { helper() }\n</script>\n", 2, 1, 47},  // vue
    {"tembic-selfcheck/canary.svelte", "<script>\nfunction canary() { helper() }\n</script>\n<div/>\n", 2, 1, 38},  // svelte
    {"tembic-selfcheck/canary.astro", "---\nfunction canary() { helper() }\n---\n<div/>\n", 1, 1, 25},  // astro
    {"tembic-selfcheck/canary.jsdoc", "@param {number} x\n", 1, 0, 19},  // jsdoc
    {"tembic-selfcheck/canary.toml", "top = 1\n\n[package]\nname = \"canary\"\n", 2, 0, 42},  // toml
};
// Stops the build when the number of built-in languages changes without a matching row here. Only
// the counts are compared, so the index column has to be kept free of duplicates by hand.
static_assert(sizeof(kCanaries) / sizeof(kCanaries[0]) == kBuiltinLanguageCount);

// The cast checks nothing, so the index must be the value of a SupportLang member.
QzLang builtin(uint8_t index) { return QzLang::builtin(static_cast<SupportLang>(index)); }

// Combines the digest of the sample's grammar with that of the rules, so outcomes computed under
// one rule set are not reused for another. The sample text needs no part in the key because the
// table is constant.
uint64_t canary_key(const CompiledRules& rules, const Canary& c) {
  return extraction_key(grammar_digest(builtin(c.language)), rules.digest);
}

bool skipped_by_environment() {
  // The value must match as a whole: "0" or "true" leaves the check on. The variable is read again
  // on each call, so the warning is printed once for each skipped check, not once for the process.
  if (env_text("TEMBIC_NO_SELFCHECK") != std::optional<std::string>("1")) return false;
  std::fputs(
      "warning: TEMBIC_NO_SELFCHECK=1 \u2014 skipping the extraction self-check; a broken binary will index "
      "silently\n",
      stderr);
  return true;
}

// One canary's outcome under one extraction key: empty for a pass.
struct CanarySlot {
  // Guards the one extraction that fills outcome. A once_flag can be neither copied nor moved, and
  // holding the slot through a pointer in the map keeps it in one place.
  std::once_flag once;
  std::string outcome;
};

// The process's one cache of canary outcomes, by (language index, extraction
// key), which the full and the per-language check share: each canary is
// extracted once per key, and concurrent askers wait for the first.
const std::string& canary_outcome(const CompiledRules& rules, const Canary& c) {
  static std::mutex mu;
  // Allocated and not deleted, so the strings handed out by reference stay valid until the process
  // ends, even while other static objects are being destroyed.
  static auto* slots = new std::map<std::pair<uint8_t, uint64_t>, std::unique_ptr<CanarySlot>>();
  CanarySlot* slot = nullptr;
  {
    // The lock covers only finding or creating the slot. The extraction runs after it is released;
    // otherwise the canaries would be extracted one at a time despite the parallel loop.
    std::lock_guard lock(mu);
    std::unique_ptr<CanarySlot>& s = (*slots)[std::pair(c.language, canary_key(rules, c))];
    if (!s) s = std::make_unique<CanarySlot>();
    slot = s.get();
  }
  // The first caller for a slot extracts while others with the same slot block here, then all read
  // the finished string. If the extraction throws, the flag stays unset and the next caller tries
  // again. Entering the same call again from inside it could deadlock, which is what the isolation
  // in cached_canaries prevents.
  std::call_once(slot->once, [&] { slot->outcome = check_canary(rules, c).value_or(""); });
  return slot->outcome;
}

// The cached outcomes of the canaries of `languages` (all when none), the
// missing ones extracted on the pool; the joined message of those that fail,
// in check order.
std::optional<std::string> cached_canaries(const CompiledRules& rules, const std::set<SupportLang>* languages) {
  // A null set picks the whole table, while an empty set would pick nothing and so pass. The
  // pointers refer to the constant table and stay valid.
  std::vector<const Canary*> picked;
  for (const Canary& c : kCanaries)
    if (!languages || languages->count(static_cast<SupportLang>(c.language))) picked.push_back(&c);
  // Sized before the loop so that each task writes only its own element, which needs no lock. It
  // also keeps the result in table order, whichever task finishes first.
  std::vector<const std::string*> outcomes(picked.size());
  // Isolated: a thread waiting here takes no outer task that could ask for
  // a canary again while it is being extracted.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(size_t{0}, picked.size(), [&](size_t i) { outcomes[i] = &canary_outcome(rules, *picked[i]); });
  });
  std::vector<std::string> lines;
  for (const std::string* line : outcomes)
    if (!line->empty()) lines.push_back(*line);
  return selfcheck_failure_message(lines);
}

}  // namespace

// The span views the constant table, so it stays valid for the whole process.
std::span<const Canary> builtin_canaries() { return kCanaries; }

// Both minimums must be met, and meeting them exactly is enough. With minimums of 2 and 2, a
// sample that yields 1 item and 2 references fails with "(items 1, expected ≥2; refs 2, expected
// ≥2)" after the language name: both counts are shown even if only one is short.
std::optional<std::string> check_canary(const CompiledRules& rules, const Canary& canary) {
  auto product = extract_file(rules, canary.path, canary.source);
  uint64_t items = product ? product->items.size() : 0;
  uint64_t rows = product ? product->rows.size() : 0;
  if (items >= canary.min_items && rows >= canary.min_refs) return std::nullopt;
  return display_language(builtin(canary.language)) + " (items " + std::to_string(items) + ", expected \u2265" +
         std::to_string(canary.min_items) + "; refs " + std::to_string(rows) + ", expected \u2265" +
         std::to_string(canary.min_refs) + ")";
}

// Each line stands for one failed language, so the number of lines is the number in the message.
// Two lines "a" and "b" give "2 languages: a; b", and a single one gives "1 language".
std::optional<std::string> selfcheck_failure_message(const std::vector<std::string>& lines) {
  if (lines.empty()) return std::nullopt;
  std::string count = lines.size() == 1 ? "1 language" : std::to_string(lines.size()) + " languages";
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "; " : "") + lines[i];
  return "extraction self-check failed for " + count + ": " + joined +
         ". This binary's compiled-in grammars, outline rules, and reference specs are inconsistent (a stale or "
         "mid-refactor build?) \u2014 indexing with it would silently produce an incomplete knowledge graph. "
         "Rebuild from a clean tree. TEMBIC_NO_SELFCHECK=1 bypasses this check (unsafe; the damage it prevents "
         "is silent).";
}

std::optional<std::string> run_selfcheck_canaries(const CompiledRules& rules) {
  // The canaries are independent: extracted on the pool, joined in order.
  constexpr size_t kCount = std::size(kCanaries);
  // One element for each canary, written by its own task without a lock; an element left empty is
  // a pass. Reading them in index order afterwards makes the message independent of scheduling.
  std::vector<std::optional<std::string>> outcomes(kCount);
  // Isolated: a thread waiting here takes no outer task that could ask for
  // the check again while it is being computed.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(size_t{0}, kCount, [&](size_t i) { outcomes[i] = check_canary(rules, kCanaries[i]); });
  });
  std::vector<std::string> lines;
  for (std::optional<std::string>& line : outcomes)
    if (line) lines.push_back(std::move(*line));
  return selfcheck_failure_message(lines);
}

std::optional<std::string> full_selfcheck(const CompiledRules& rules) {
  // The environment is tested before the cache, so a skipped check extracts nothing and stores no
  // outcome; a later call without the variable still does the full work.
  if (skipped_by_environment()) return std::nullopt;
  return cached_canaries(rules, nullptr);
}

std::optional<std::string> language_selfcheck(const CompiledRules& rules, const std::set<SupportLang>& languages) {
  // Tested before the environment, so a call with nothing to check prints no skip warning.
  if (languages.empty()) return std::nullopt;
  if (skipped_by_environment()) return std::nullopt;
  return cached_canaries(rules, &languages);
}

// The set folds repeated languages together: ten Python paths add one entry, and so lead to one
// canary in language_selfcheck. The test for a built-in language comes before support_lang is
// asked for.
std::set<SupportLang> builtin_languages_of(std::span<const std::string> paths) {
  std::set<SupportLang> out;
  for (const std::string& p : paths)
    if (auto l = lang_of_path(p); l && l->is_builtin()) out.insert(l->support_lang());
  return out;
}

Status<> selfcheck_dynamic_language(const CompiledRules& rules, std::span<const DynamicCanary> canaries) {
  if (canaries.empty()) return Unit{};
  // Tests the variable itself instead of calling skipped_by_environment, because the warning here
  // names the dynamic-language check.
  if (env_text("TEMBIC_NO_SELFCHECK") == std::optional<std::string>("1")) {
    std::fputs(
        "warning: TEMBIC_NO_SELFCHECK=1 \u2014 skipping the dynamic-language extraction self-check; a broken "
        "grammar or spec will index silently\n",
        stderr);
    return Unit{};
  }
  // Samples run one after another in list order, and the first failure returns at once, so later
  // samples are not extracted. Nothing is cached, so each call extracts again.
  for (const DynamicCanary& c : canaries) {
    std::string head = "extraction self-check failed for dynamic language '" + c.language + "': canary '" + c.path + "' ";
    // A missing product is a failure of its own here, not a count of zero: a sample whose minimums
    // are both 0 still has to yield a product.
    auto product = extract_file(rules, c.path, c.source);
    if (!product)
      return fail_msg(head +
                      "produced no product \u2014 the language is not extractable in this environment (missing "
                      "rules/spec, or the extension is not registered)");
    // Items are compared before references, so a sample short of both reports only the items.
    // Reaching the minimum exactly passes: with a minimum of 2, two items are enough and one
    // fails.
    if (product->items.size() < c.min_items)
      return fail_msg(head + "yielded " + std::to_string(product->items.size()) +
                      " outline item(s), expected at least " + std::to_string(c.min_items) +
                      " \u2014 grammar/rules mismatch");
    if (product->rows.size() < c.min_refs)
      return fail_msg(head + "yielded " + std::to_string(product->rows.size()) + " reference(s), expected at least " +
                      std::to_string(c.min_refs) + " \u2014 ref spec mismatch");
  }
  return Unit{};
}

}  // namespace tembic
