// The test hooks of the index: process-wide callbacks and settings that the
// native tests (and the module's internal test functions) set to watch a
// step of a build, a commit or a query, or to make one fail. Cleared
// (nullptr, nullopt), each gives back the plain behaviour; nothing in
// production sets one. Each is defined in the .cpp file that calls it;
// every setter may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tembic {

struct DefsChangedBuild;  // incremental/defs_changed/path.h
struct PinnedFile;        // encoder_install/pinned_files.h
struct RateFloor;         // encoder_install/https_get.h

// ---- generation: the commit (generation/commit.cpp)

// Called with a running number at each step of a commit between its first
// write and the rename of `CURRENT`.
using CommitStepTestHook = void (*)(int step);
void set_commit_step_test_hook(CommitStepTestHook hook);

// ---- full_build: the full build (full_build/full_build.cpp, build_stream.cpp)

// Called at each numbered step of the full build; a text it returns fails
// the build with that text.
using FullBuildFaultTestHook = std::optional<std::string> (*)(int step);
void set_full_build_fault_test_hook(FullBuildFaultTestHook hook);

// Step numbers the full build's hook sees.
inline constexpr int kStepStaged = 5;     // the staging directory exists
inline constexpr int kStepStreamed = 13;  // the stream has ended
inline constexpr int kStepSaved = 27;     // the graph is saved
inline constexpr int kStepManifest = 28;  // manifest.bin is written

// Called with a file's path inside its extraction, before the file is read;
// it may throw std::bad_alloc to stand for an extraction that runs out of
// memory.
using ExtractionFaultTestHook = void (*)(const std::string& path);
void set_extraction_fault_test_hook(ExtractionFaultTestHook hook);

// ---- cochange: the git log reader (cochange/cochange.cpp)

// Replaces the call that makes the reader's cancel pipe; returns 0, or -1
// with errno set, as pipe2 does.
using ReaderPipeTestHook = int (*)(int fds[2]);
void set_reader_pipe_test_hook(ReaderPipeTestHook hook);

// ---- incremental: the fast paths (incremental/compose_paths.cpp)

// Called after each successful defs-stable surgery with the edited files'
// paths and the nodes whose near-clone pairs changed.
using DefsStableCommitTestHook = void (*)(std::span<const std::string> edited_paths,
                                          std::span<const uint32_t> similar_dirty_ids);
void set_defs_stable_commit_test_hook(DefsStableCommitTestHook hook);

// Called after each successful defs-changed surgery with the edited files'
// paths (manifest order), the dirty files' paths (ascending by key) and the
// successor nodes whose near-clone pairs are rebuilt.
using DefsChangedCommitTestHook = void (*)(std::span<const std::string> edited_paths,
                                           std::span<const std::string> dirty_paths,
                                           std::span<const uint32_t> similar_dirty_ids);
void set_defs_changed_commit_test_hook(DefsChangedCommitTestHook hook);

// Called once the defs-changed surgery has returned, whatever it returned,
// with the generation the plan was made over and what the path handed its
// surgery; the hook may move the seal set, the plan, the paths and the
// successor map out of `built`.
using DefsChangedPlanTestHook = void (*)(const std::string& prior_dir, DefsChangedBuild& built);
void set_defs_changed_plan_test_hook(DefsChangedPlanTestHook hook);

// ---- search: the transformer rerank (search/dense_rerank.cpp)

// Called with the token-id sequences of each forward pass dense_rerank
// runs, on the rerank's thread, just before the pass.
using RerankForwardTestHook = void (*)(std::span<const std::vector<uint32_t>> batch);
void set_rerank_forward_test_hook(RerankForwardTestHook hook);

// ---- warm: the warm-up (warm/warm.cpp)

// Called once every file of a warm-up is made, before `CURRENT` is looked at
// again and the files are put in place; on the warming thread. Empty: none.
using WarmPutInPlaceTestHook = std::function<void()>;
void set_warm_put_in_place_test_hook(WarmPutInPlaceTestHook hook);

// ---- encoder_install: the encoder's installer (encoder_install/*.cpp)

// Called with the path of each converted f16 weights file right after its
// flush to stable storage.
using F16FlushTestHook = void (*)(const std::string& path);
void set_f16_flush_test_hook(F16FlushTestHook hook);

// Replaces the compiled-in table that pinned_encoder_files answers from, for
// tests that serve the files themselves; nullopt puts the compiled-in table
// back.
void set_pinned_files_test_hook(std::optional<std::vector<PinnedFile>> files);

// The HTTPS client's settings for tests: a file of certificates trusted
// instead of the system's roots (nothing: the system's), the stall limit in
// seconds (nothing: 60) and the rate floor (nothing: 16 KiB/s for 60 s).
void set_https_settings_test_hook(std::optional<std::string> ca_file, std::optional<uint64_t> stall_seconds,
                                  std::optional<RateFloor> floor);

}  // namespace tembic
