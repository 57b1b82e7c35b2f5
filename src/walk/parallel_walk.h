// walk_parallel: an ignore-aware walk of a directory tree on several threads.
// Directories are handed out to the threads as they are found; each thread
// reports the entries it lists to a visitor of its own, so a visitor needs no
// lock. Symbolic links are reported as links and never followed (only the
// root itself is resolved), so the walk never leaves the tree.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/stop_request.h"

namespace tembic {

struct WalkOptions {
  bool skip_hidden = true;  // names beginning with "."
  bool dot_ignore = true;   // ".ignore" files
  bool git_ignore = true;   // ".gitignore" files
  bool git_exclude = true;  // "info/exclude" of the repository
  bool git_global = true;   // git's global excludes file
  bool require_git = true;  // git's files count only inside a repository
  bool parents = true;      // ignore files of the root's parent directories
  unsigned threads = 0;     // 0: the hardware threads, at most 16
  // Once raised, every thread ends after the entry it is at, as on a Quit.
  const StopRequest* stop = nullptr;
};

enum class WalkKind : uint8_t { File, Dir, Symlink, Other };

struct FileMeta {
  uint64_t size = 0;
  int64_t mtime_ns = 0;  // nanoseconds since the Unix epoch; negative before it
};

// One listed entry; valid only during the visit call that receives it.
class WalkEntry {
 public:
  WalkEntry(const std::string& path, WalkKind kind, unsigned depth, int dir_fd, const char* name,
            bool follow = false)
      : path_(path), kind_(kind), depth_(depth), dir_fd_(dir_fd), name_(name), follow_(follow) {}
  // The root as given joined with the relative components by "/".
  const std::string& path() const { return path_; }
  WalkKind kind() const { return kind_; }
  // 0 for the root.
  unsigned depth() const { return depth_; }
  // The entry's own size and modification time (links not followed, except
  // for the root, which is reported as what it resolves to).
  Result<FileMeta> metadata() const;

 private:
  const std::string& path_;
  WalkKind kind_;
  unsigned depth_;
  int dir_fd_;
  const char* name_;
  bool follow_;
};

enum class WalkStep { Continue, Quit };

// Receives the entries of one walker thread. Destroyed when its thread ends.
class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  virtual WalkStep visit(const WalkEntry& entry) = 0;
  // A directory that cannot be read, a root that does not exist, an ignore
  // file above the root that cannot be read. The text names the path.
  virtual WalkStep error(const Error& error) = 0;
};

// Walks `root`. `make_visitor` is called once for the visitor of the root
// (which sees the root entry and root errors) and once per walker thread.
// Returns when every thread has ended; a Quit from any visitor stops all of
// them soon after. Warnings inside the tree (an unreadable ignore file) are
// dropped.
void walk_parallel(const std::string& root, const WalkOptions& options,
                   const std::function<std::unique_ptr<WalkVisitor>()>& make_visitor);

// The walker thread count: min(hardware threads, 16), 1 when unknown.
unsigned default_walk_threads();

}  // namespace tembic
