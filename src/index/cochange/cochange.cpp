// The co-change miner: asks git for the repository and its current commit,
// runs the log command on a reader thread while the build streams files, then
// counts, selects and caches the pairs.
#include "index/cochange/cochange.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <atomic>

#include "base/child_process.h"
#include "base/decimal.h"
#include "base/env.h"
#include "base/guarded_thread.h"
#include "base/mapped_file.h"
#include "base/toc_header.h"
#include "base/unicode_text.h"
#include "base/utf8.h"
#include "index/test_hooks.h"

namespace tembic {

namespace {

constexpr uint64_t kDefaultCommitBudget = 2000;

std::atomic<ReaderPipeTestHook> g_reader_pipe_hook{nullptr};

// The reader's cancel pipe, through the test hook when one is set.
int make_reader_pipe(int fds[2]) {
  if (auto hook = g_reader_pipe_hook.load(std::memory_order_relaxed)) return hook(fds);
  // O_CLOEXEC keeps both ends out of programs started later. A copy of the write end held by such
  // a program would keep the pipe open after the job closes its own.
  return ::pipe2(fds, O_CLOEXEC);
}

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// The canonical absolute form of `path` as text, or nothing.
std::optional<std::string> canonical_text(const std::string& path) {
  // With a null buffer realpath allocates the result, so it is copied into `out` before being
  // freed.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out = decode_utf8_lossy(real);
  ::free(real);
  return out;
}

// Both paths are made canonical first, so a symbolic link in either does not spoil the comparison.
// A source root /w/repo/sub under the top level /w/repo gives "sub"; two equal paths give empty
// text. A root that cannot be resolved also gives empty text.
std::string git_prefix(const std::string& source_root, const std::string& top_level) {
  std::string root = canonical_text(source_root).value_or(std::string());
  std::string top = canonical_text(top_level).value_or(top_level);
  if (!std::string_view(root).starts_with(top)) return {};
  std::string_view rest = std::string_view(root).substr(top.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(rest);
}

std::vector<std::string> git_args(std::string_view source_root, std::initializer_list<std::string_view> rest) {
  std::vector<std::string> args{"-C", std::string(source_root)};
  for (std::string_view a : rest) args.emplace_back(a);
  return args;
}

}  // namespace

void set_reader_pipe_test_hook(ReaderPipeTestHook hook) { g_reader_pipe_hook.store(hook); }

// The reader thread's share: the pipe ends it owns and, once it ends, what
// it read. The job's side holds the write end of `cancel`: closing it stops
// a reader that is still waiting on the child.
struct CochangeJob::Running {
  // Owned jointly by the job and the reader's closure, so it lives until both have let go. The
  // reader fills in the texts and the error under `mu` once draining has ended.
  struct Shared {
    UniqueFd out;
    UniqueFd err;
    UniqueFd cancel_read;
    std::mutex mu;
    bool done = false;
    std::optional<std::string> read_error;
    std::string stdout_text;
    std::string stderr_text;
  };

  ChildProcess child;
  UniqueFd cancel_write;
  std::shared_ptr<Shared> shared;
  GuardedThread reader;

  // The order matters: closing the write end wakes a reader still waiting on git, and only then
  // can the join return without waiting for the whole log. The child is killed and reaped last.
  ~Running() {
    cancel_write.reset();
    (void)reader.join();
    child.kill_and_reap();
  }
};

// These are defaulted here and not in the header because the unique_ptr can delete a Running only
// where that type is complete.
CochangeJob::CochangeJob() = default;
CochangeJob::CochangeJob(CochangeJob&&) noexcept = default;
CochangeJob& CochangeJob::operator=(CochangeJob&&) noexcept = default;
CochangeJob::~CochangeJob() = default;

uint64_t cochange_commit_budget() {
  auto text = env_text("TEMBIC_COCHANGE_COMMITS");
  if (!text) return kDefaultCommitBudget;
  return parse_u64_decimal(*text).value_or(kDefaultCommitBudget);
}

Result<std::string, std::string> run_git(std::string_view source_root, std::string_view arg1, std::string_view arg2) {
  auto ran = run_child("git", git_args(source_root, {arg1, arg2}));
  if (!ran) return fail("git unavailable: " + ran.error().message);
  if (ran->status != 0) return fail(trimmed(decode_utf8_lossy(ran->err)));
  return decode_utf8_lossy(ran->out);
}

std::string git_error_summary(std::string_view error_text) {
  std::string_view line = error_text.substr(0, error_text.find('\n'));
  // A CR is dropped here only when an LF followed it, which shows as the line being shorter than
  // the text.
  if (line.size() < error_text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = trim_white_space(line);
  // The match may stand anywhere in the line, so "fatal: not a git repository (or any of the
  // parent directories): .git" is cut down to the bare phrase.
  if (line.find("not a git repository") != std::string_view::npos) return "not a git repository";
  if (!line.empty()) return std::string(line);
  return "git failed";
}

CochangeJob read_git_log(const std::string& source_root, const std::string& cache_path) {
  CochangeJob job;
  job.cache_path_ = cache_path;
  job.commit_budget_ = cochange_commit_budget();
  // Moves the job out through a reference, so `job` must not be used after a call; each caller
  // returns the result at once.
  auto skip = [&job](std::string note) {
    job.form_ = CochangeJob::Form::Skipped;
    job.note_ = std::move(note);
    return std::move(job);
  };
  // Tested before any git command, so switching the feature off costs no child process.
  if (job.commit_budget_ == 0) return skip("co-change disabled (TEMBIC_COCHANGE_COMMITS=0)");

  auto top = run_git(source_root, "rev-parse", "--show-toplevel");
  if (!top) return skip("co-change skipped: " + git_error_summary(top.error()));
  std::string top_level = trimmed(*top);

  // A failure here is not a skip: `head_` stays empty, which bypasses the cache now and keeps
  // mine_cochange from writing one later.
  if (auto head = run_git(source_root, "rev-parse", "HEAD")) job.head_ = trimmed(*head);
  job.prefix_ = git_prefix(source_root, top_level);

  if (!job.head_.empty()) {
    if (auto cached = load_cochange_cache(cache_path, job.head_, job.commit_budget_)) {
      job.form_ = CochangeJob::Form::Cached;
      job.cached_ = std::move(*cached);
      return job;
    }
  }

  // The format prints the byte 0x01 for each commit and --name-only lists its paths below, which
  // is the shape count_log_pairs splits. The budget goes in as the -n limit.
  auto spawned = ChildProcess::spawn(
      "git", git_args(source_root, {"log", "--name-only", "--no-merges", "--format=%x01", "-n",
                                    std::to_string(job.commit_budget_)}));
  if (!spawned) return skip("co-change skipped: git unavailable: " + spawned.error().message);

  // Takes over the child before the remaining steps that can fail, so that a skip below destroys
  // this object and thereby kills and reaps git.
  auto running = std::make_unique<CochangeJob::Running>();
  running->child = std::move(spawned.value());
  running->shared = std::make_shared<CochangeJob::Running::Shared>();
  running->shared->out = running->child.take_stdout();
  running->shared->err = running->child.take_stderr();
  if (!running->shared->out.valid()) return skip("co-change skipped: git stdout unavailable");
  int cancel[2];
  if (make_reader_pipe(cancel) != 0)
    return skip("co-change skipped: failed to create the git reader's pipe: " + system_error_text(errno));
  running->shared->cancel_read = UniqueFd(cancel[0]);
  running->cancel_write = UniqueFd(cancel[1]);

  // git_log_reader: drains both outputs (standard error alongside, so a
  // chatty child never blocks), then checks the history is UTF-8.
  running->reader = GuardedThread("git reader", [shared = running->shared] {
    // Blocks until the outputs end or the job cancels. The lock is taken only afterwards, so `mu`
    // is never held while waiting on git.
    auto drained = drain_pipes(shared->out.get(), shared->err.get(), shared->cancel_read.get());
    shared->out.reset();
    shared->err.reset();
    std::lock_guard lock(shared->mu);
    shared->done = true;
    if (!drained) {
      shared->read_error = drained.error().message;
      return;
    }
    // Paths are handled as UTF-8 text from here on, so one invalid byte rejects the whole history
    // and not just its line.
    if (!is_valid_utf8(drained->out)) {
      shared->read_error = "stream did not contain valid UTF-8";
      return;
    }
    shared->stdout_text = std::move(drained->out);
    shared->stderr_text = std::move(drained->err);
  });
  job.running_ = std::move(running);
  job.form_ = CochangeJob::Form::Running;
  return job;
}

// Takes the job by value, so every return destroys it, and with it a child and reader still held.
CochangeOutcome mine_cochange(CochangeJob job, const std::string& source_root, std::span<const ManifestEntry> entries) {
  CochangeOutcome outcome;
  std::vector<CochangeCount> counted;
  switch (job.form_) {
    case CochangeJob::Form::Skipped:
      outcome.note = job.note_;
      return outcome;
    case CochangeJob::Form::Cached:
      counted = std::move(job.cached_);
      break;
    case CochangeJob::Form::Running: {
      auto& running = *job.running_;
      // Joining first guarantees that the shared results are final before they are read below.
      if (!running.reader.join()) {
        outcome.note = "co-change skipped: git reader thread failed";
        return outcome;  // the job's drop kills and reaps the child
      }
      auto& shared = *running.shared;
      std::lock_guard lock(shared.mu);
      if (shared.read_error) {
        outcome.note = "co-change skipped: reading git: " + *shared.read_error;
        return outcome;
      }
      // Waiting comes after the reader has drained both pipes: a child blocked on a full pipe
      // would never exit. A read error has already returned above, because git might then still be
      // running.
      auto status = running.child.wait();
      if (!status) {
        outcome.note = "co-change skipped: git failed: " + status.error().message;
        return outcome;
      }
      if (*status != 0) {
        // Error text that is not UTF-8 is replaced by empty text, which git_error_summary turns
        // into "git failed".
        std::string err = is_valid_utf8(shared.stderr_text) ? shared.stderr_text : std::string();
        outcome.note = "co-change skipped: " + git_error_summary(trim_white_space(err));
        return outcome;
      }
      auto fresh = count_log_pairs(shared.stdout_text, job.commit_budget_);
      if (!fresh) {
        outcome.note = std::move(fresh.error());
        return outcome;
      }
      counted = std::move(fresh.value());
      // The counts are stored before selection, so the cache depends on the commit and the budget
      // but not on the manifest.
      if (!job.head_.empty()) (void)write_cochange_cache(job.cache_path_, job.head_, job.commit_budget_, counted);
      break;
    }
  }
  // Cached counts are selected anew as well, since the files of the source tree can change while
  // the commit stays the same.
  outcome.pairs = select_cochange_pairs(counted, job.prefix_, source_root, entries);
  return outcome;
}

bool cochange_inputs_unchanged(const std::string& source_root, const std::string& cache_path) {
  uint64_t budget = cochange_commit_budget();
  if (budget == 0) return true;
  if (!run_git(source_root, "rev-parse", "--show-toplevel")) return true;
  auto head = run_git(source_root, "rev-parse", "HEAD");
  // A repository whose HEAD cannot be resolved has no commit to compare with a cache header, so
  // the answer is "changed".
  if (!head) return false;
  auto text = read_file_no_follow(cache_path, kMaxFileTableBytes);
  if (!text || !is_valid_utf8(*text)) return false;
  // Only the header is compared. The pair lines are not parsed here, so a damaged one goes
  // unnoticed until load_cochange_cache reads it.
  return cochange_cache_header_matches(*text, trimmed(*head), budget);
}

}  // namespace tembic
