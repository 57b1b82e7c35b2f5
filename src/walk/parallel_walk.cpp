/*
 * Walks a directory tree with a pool of threads that share one stack of directories still to list.
 * The root is reported first, on the calling thread, and becomes the first job; each thread then
 * pops a job, lists that directory, loads its ignore files, reports the entries that are not
 * ignored and pushes the subdirectories among them. Ignore files form a chain of immutable nodes
 * linked from child to parent, so jobs can share them without a lock. The walk ends when the stack
 * is empty and no thread is still listing, or when the quit flag is raised.
 */
#include "walk/parallel_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/safe_fs.h"
#include "base/unicode_text.h"
#include "walk/ignore_rules.h"

namespace tembic {
namespace {

// The ignore files that apply to the children of one directory, chained to
// those of its parent. Immutable once made; shared by every job below it.
struct IgnoreNode {
  std::shared_ptr<const IgnoreNode> parent;
  bool above_root = false;
  std::string rel;  // in the tree: the directory relative to the root ("" for the root)
  std::string up;   // above the root: the path from this directory down to the root
  bool in_repo = false;
  bool repo_root = false;  // holds ".git": git rules of the directories above stop here
  IgnoreRules dot_ignore;
  IgnoreRules git_ignore;
  IgnoreRules git_exclude;
};
using NodePtr = std::shared_ptr<const IgnoreNode>;

// A directory waiting to be listed. `path` is what gets opened, `rel` is what the ignore rules
// see, and `node` is the chain in force above it; its own ignore files are added when it is
// processed.
struct Job {
  std::string path;
  std::string rel;
  unsigned depth = 0;
  NodePtr node;
};

std::string os_error(const std::string& path, int err) { return path + ": " + std::strerror(err); }

// Reads a small file through `dir_fd` without following a link. Missing gives
// an empty text; other failures give the errno.
std::optional<std::string> read_at(int dir_fd, const char* name, int& err) {
  err = 0;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the file type is checked
  // only afterwards, on the open descriptor.
  int fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    err = errno == ENOENT ? 0 : errno;
    return std::nullopt;
  }
  struct stat st;
  // Anything but a regular file, such as a directory named ".ignore", is treated like a missing
  // one: no text, and `err` stays 0.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

std::optional<std::string> read_path(const std::string& path, int& err) { return read_at(AT_FDCWD, path.c_str(), err); }

std::string trim(std::string_view s) { return std::string(trim_ascii_white_space(s)); }

std::string home_dir() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

// core.excludesFile of one git config text, if set there.
std::optional<std::string> config_excludes_file(const std::string& text) {
  std::optional<std::string> found;
  bool in_core = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = trim(std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      // For "[Core]" the "]" is at index 5, so four characters from index 1 give "Core", lowered
      // to "core" below. A subsection such as [core "x"] keeps its quoted part and so does not
      // count as core.
      std::string section = line.substr(1, line.find(']') == std::string::npos ? std::string::npos : line.find(']') - 1);
      for (char& c : section) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      in_core = trim(section) == "core";
      continue;
    }
    if (!in_core) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(std::string_view(line).substr(0, eq));
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key != "excludesfile") continue;
    std::string value = trim(std::string_view(line).substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // No early return: a later setting in the same text replaces an earlier one.
    found = value;
  }
  return found;
}

// git's global excludes file: core.excludesFile of the user's config, else
// "$XDG_CONFIG_HOME/git/ignore" (or "~/.config/git/ignore").
IgnoreRules global_git_excludes() {
  std::string home = home_dir();
  const char* xdg_env = std::getenv("XDG_CONFIG_HOME");
  std::string xdg = xdg_env && *xdg_env ? xdg_env : (home.empty() ? "" : home + "/.config");
  std::optional<std::string> file;
  int err = 0;
  // The order matters: "~/.gitconfig" is read second, so its setting replaces the one from the XDG
  // config.
  for (const std::string& cfg : {xdg.empty() ? std::string() : xdg + "/git/config",
                                 home.empty() ? std::string() : home + "/.gitconfig"}) {
    if (cfg.empty()) continue;
    if (auto text = read_path(cfg, err)) {
      if (auto f = config_excludes_file(*text)) file = *f;
    }
  }
  // Dropping only the "~" keeps the slash, so "~/ign" under the home "/h" becomes "/h/ign".
  if (file && file->size() >= 2 && file->substr(0, 2) == "~/") file = home + file->substr(1);
  if (!file && !xdg.empty()) file = xdg + "/git/ignore";
  if (!file) return {};
  auto text = read_path(*file, err);
  return text ? IgnoreRules::parse(*text) : IgnoreRules{};
}

// The "info/exclude" file of the repository whose ".git" entry is `git_entry`
// (a directory, or a file naming the git directory).
IgnoreRules repo_excludes(const std::string& dir, bool git_is_dir) {
  int err = 0;
  std::string git_dir = dir + "/.git";
  if (!git_is_dir) {
    auto text = read_path(git_dir, err);
    if (!text || text->rfind("gitdir:", 0) != 0) return {};
    std::string target = trim(std::string_view(*text).substr(7));
    // A relative target is taken from the directory that holds the ".git" file, not from the
    // process's working directory.
    git_dir = !target.empty() && target[0] == '/' ? target : dir + "/" + target;
    // A linked worktree keeps its exclude file in the shared git directory. With the target
    // "/r/.git/worktrees/w" and a commondir of "../..", the path becomes
    // "/r/.git/worktrees/w/../..", which is "/r/.git".
    if (auto common = read_path(git_dir + "/commondir", err)) {
      std::string c = trim(*common);
      git_dir = !c.empty() && c[0] == '/' ? c : git_dir + "/" + c;
    }
  }
  auto text = read_path(git_dir + "/info/exclude", err);
  return text ? IgnoreRules::parse(*text) : IgnoreRules{};
}

class Walker {
 public:
  Walker(const WalkOptions& options, const std::function<std::unique_ptr<WalkVisitor>()>& make_visitor)
      : options_(options), make_visitor_(make_visitor) {
    // Loaded once, before any thread exists, and only read afterwards, so the threads need no lock
    // for it.
    if (options_.git_global && options_.git_ignore) global_ = global_git_excludes();
  }

  void run(const std::string& root) {
    std::optional<Job> root_job;
    {
      // The scope destroys the root's visitor before the pool starts, so whatever its destructor
      // does is done before any thread makes a visitor of its own.
      auto visitor = make_visitor_();
      root_job = start(root, *visitor);
    }
    if (!root_job || quit_.load()) return;
    stack_.push_back(std::move(*root_job));
    // An explicit thread count is used as given; the limit of 16 applies only to the default.
    unsigned threads = options_.threads ? options_.threads : default_walk_threads();
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back([this] { thread_main(); });
    for (auto& t : pool) t.join();
  }

 private:
  // Reports the root and makes its job (none when the root is not a directory
  // or the walk must stop).
  std::optional<Job> start(const std::string& root, WalkVisitor& visitor) {
    struct stat st;
    if (stat(root.c_str(), &st) != 0) {
      if (visitor.error(Error{os_error(root, errno)}) == WalkStep::Quit) quit_ = true;
      return std::nullopt;
    }
    WalkKind kind = S_ISDIR(st.st_mode) ? WalkKind::Dir : S_ISREG(st.st_mode) ? WalkKind::File : WalkKind::Other;
    NodePtr top;
    if (options_.parents && kind == WalkKind::Dir) {
      // Done before the root is reported, so when an ignore file above it cannot be read the
      // visitor gets the error and no root entry.
      auto ancestors = ancestor_nodes(root);
      if (!ancestors) {
        if (visitor.error(ancestors.error()) == WalkStep::Quit) quit_ = true;
        return std::nullopt;
      }
      top = std::move(*ancestors);
    }
    // The root is always reported, whatever the ignore files say about it.
    WalkEntry entry(root, kind, 0, AT_FDCWD, root.c_str(), /*follow=*/true);
    if (visitor.visit(entry) == WalkStep::Quit) {
      quit_ = true;
      return std::nullopt;
    }
    if (kind != WalkKind::Dir) return std::nullopt;
    return Job{root, "", 0, top};
  }

  // The chain of ignore files of the root's parent directories, outermost first.
  Result<NodePtr> ancestor_nodes(const std::string& root) {
    char* real = realpath(root.c_str(), nullptr);
    if (!real) return fail_msg(os_error(root, errno));
    std::string abs = real;
    std::free(real);
    std::vector<std::string> parts;
    for (size_t pos = 1; pos < abs.size();) {
      size_t slash = abs.find('/', pos);
      parts.push_back(abs.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
      pos = slash == std::string::npos ? abs.size() : slash + 1;
    }
    if (parts.empty()) return NodePtr{};  // the root is "/"
    std::vector<std::string> dirs{"/"};
    std::string cur;
    // The last component is left out because it is the root itself, whose ignore files are read
    // when its job is processed. For "/a/b/c" this gives "/", "/a" and "/a/b".
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      cur += "/" + parts[i];
      dirs.push_back(cur);
    }
    // Which ancestor holds the repository, if any: the deepest one with ".git".
    bool in_repo = false;
    size_t repo_index = 0;
    for (size_t i = dirs.size(); i-- > 0;) {
      struct stat st;
      std::string g = (dirs[i] == "/" ? "" : dirs[i]) + "/.git";
      // Any kind of entry counts, since ".git" may be a directory or a file naming one.
      if (lstat(g.c_str(), &st) == 0) {
        in_repo = true;
        repo_index = i;
        break;
      }
    }
    NodePtr node;
    for (size_t i = 0; i < dirs.size(); ++i) {
      auto n = std::make_shared<IgnoreNode>();
      n->parent = node;
      n->above_root = true;
      // parts[i] is the child of dirs[i] on the way down: for "/a/b/c" the node of "/a" (i = 1)
      // gets "b/c".
      for (size_t k = i; k < parts.size(); ++k) n->up += (n->up.empty() ? "" : "/") + parts[k];
      std::string base = dirs[i] == "/" ? "" : dirs[i];
      n->in_repo = in_repo && i >= repo_index;
      n->repo_root = in_repo && i == repo_index;
      int err = 0;
      if (options_.dot_ignore) {
        if (auto t = read_path(base + "/.ignore", err)) n->dot_ignore = IgnoreRules::parse(*t);
        if (err) return fail_msg(os_error(base + "/.ignore", err));
      }
      if (options_.git_ignore && (n->in_repo || !options_.require_git)) {
        if (auto t = read_path(base + "/.gitignore", err)) n->git_ignore = IgnoreRules::parse(*t);
        if (err) return fail_msg(os_error(base + "/.gitignore", err));
      }
      if (n->repo_root && options_.git_exclude) {
        struct stat st;
        bool is_dir = stat((base + "/.git").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        n->git_exclude = repo_excludes(base, is_dir);
      }
      // Going from the outermost directory inwards means each parent is complete before a child
      // points to it; the node left at the end is that of the root's direct parent.
      node = std::move(n);
    }
    return node;
  }

  // Rewrites a root-relative path so that it is relative to the node's directory. Above the root,
  // `up` "b/c" and "src/x" give "b/c/src/x"; in the tree, a node at "src" turns "src/x.c" into
  // "x.c", skipping the slash too. In that case `rel` must lie below the node's directory, which
  // holds because a node is passed only to jobs beneath it.
  static std::string rel_to(const IgnoreNode& n, std::string_view rel) {
    if (n.above_root) return n.up.empty() ? std::string(rel) : n.up + "/" + std::string(rel);
    if (n.rel.empty()) return std::string(rel);
    return std::string(rel.substr(n.rel.size() + 1));
  }

  // `rel`: the candidate relative to the root; `node`: the ignore files of
  // its directory. ".ignore" files outrank git's files, which outrank the
  // repository's exclude file, which outranks the global one; within each
  // kind the deepest file that decides wins. git's files stop at the
  // innermost repository root.
  bool is_ignored(const IgnoreNode& node, std::string_view rel, bool is_dir) const {
    IgnoreVerdict dot = IgnoreVerdict::None;
    IgnoreVerdict git = IgnoreVerdict::None;
    IgnoreVerdict exclude = IgnoreVerdict::None;
    IgnoreVerdict global = IgnoreVerdict::None;
    bool git_active = true;
    // Climbs from the deepest directory outwards. A ".ignore" verdict ends the loop since nothing
    // outranks it, whereas a git verdict does not, because a ".ignore" further up still could.
    for (const IgnoreNode* n = &node; n && dot == IgnoreVerdict::None; n = n->parent.get()) {
      bool want_dot = !n->dot_ignore.empty();
      bool want_git = git_active && git == IgnoreVerdict::None && (n->in_repo || !options_.require_git) &&
                      !n->git_ignore.empty();
      bool want_exclude = git_active && git == IgnoreVerdict::None && n->repo_root;
      // Cleared only after the want flags are set, so the repository root's own ".gitignore" and
      // exclude file still count while git files further out do not.
      if (n->repo_root) git_active = false;
      if (!want_dot && !want_git && !want_exclude) continue;
      std::string r = rel_to(*n, rel);
      if (want_dot) dot = n->dot_ignore.match(r, is_dir);
      if (want_git) git = n->git_ignore.match(r, is_dir);
      if (want_exclude && git == IgnoreVerdict::None) {
        exclude = n->git_exclude.match(r, is_dir);
        // The global excludes are asked only at a repository root, so they have no effect on a
        // path outside a repository, even with require_git off.
        if (exclude == IgnoreVerdict::None) global = global_.match(r, is_dir);
      }
    }
    // Listed by rank, and a Whitelist decides as much as an Ignore: a "!keep.log" in a
    // ".gitignore" beats a "*.log" in the global file, and the entry is reported.
    for (IgnoreVerdict v : {dot, git, exclude, global}) {
      if (v != IgnoreVerdict::None) return v == IgnoreVerdict::Ignore;
    }
    return false;
  }

  void thread_main() {
    auto visitor = make_visitor_();
    std::vector<Job> found;
    while (true) {
      Job job;
      {
        std::unique_lock lock(mu_);
        // An empty stack alone does not mean the end, because a thread still listing may push more
        // directories; only with active_ at 0 as well can no job appear.
        cv_.wait(lock, [&] { return quit_.load() || !stack_.empty() || active_ == 0; });
        if (quit_.load() || stack_.empty()) break;
        job = std::move(stack_.back());
        stack_.pop_back();
        ++active_;
      }
      found.clear();
      process(job, *visitor, found);
      {
        // The new jobs and the decrement go under one lock. If active_ fell first, another thread
        // could see an empty stack with nobody active and leave while subdirectories were still
        // waiting.
        std::lock_guard lock(mu_);
        for (auto& j : found) stack_.push_back(std::move(j));
        --active_;
      }
      // Wakes all waiters, either to share the new jobs or to notice that the walk is over.
      cv_.notify_all();
    }
    cv_.notify_all();
  }

  // Sets the flag without holding mu_, so a thread about to sleep can miss this notify. The
  // calling thread makes up for it on leaving process(), when thread_main takes mu_ and notifies
  // again.
  void stop(WalkStep step) {
    if (step == WalkStep::Quit) {
      quit_ = true;
      cv_.notify_all();
    }
  }

  // Whether the walk must end now: a Quit, or the caller's stop request.
  bool stopping() {
    // Turns the caller's stop request into a quit just once. Relaxed loads are enough because the
    // flag carries no other data; jobs are handed over under mu_.
    if (stop_raised(options_.stop) && !quit_.load(std::memory_order_relaxed)) stop(WalkStep::Quit);
    return quit_.load(std::memory_order_relaxed);
  }

  void process(const Job& job, WalkVisitor& visitor, std::vector<Job>& found) {
    // Below the root, O_NOFOLLOW makes the open fail if the directory was replaced by a link after
    // it was listed. The root may be a link.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (job.depth > 0 ? O_NOFOLLOW : 0);
    int fd = open(job.path.c_str(), flags);
    if (fd < 0) {
      stop(visitor.error(Error{os_error(job.path, errno)}));
      return;
    }
    // On success the stream owns `fd`, so closedir() closes it and it must not be closed
    // separately; only the failure path closes it directly.
    DIR* dir = fdopendir(fd);
    if (!dir) {
      int err = errno;
      close(fd);
      stop(visitor.error(Error{os_error(job.path, err)}));
      return;
    }
    struct Item {
      std::string name;
      WalkKind kind;
    };
    // The whole directory is read before anything is reported, since readdir has no fixed order
    // and an ignore file may come after the names it covers.
    std::vector<Item> items;
    bool has_ignore = false, has_gitignore = false, has_git = false, git_is_dir = false;
    while (true) {
      if (stopping()) {
        closedir(dir);
        return;
      }
      // readdir returns null both at the end and on failure; only an errno cleared beforehand
      // tells the two apart.
      errno = 0;
      dirent* d = readdir(dir);
      if (!d) {
        if (errno != 0) {
          int err = errno;
          closedir(dir);
          stop(visitor.error(Error{os_error(job.path, err)}));
          return;
        }
        break;
      }
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      unsigned char type = d->d_type;
      // Some filesystems do not fill in the type, so it is looked up. DT_FIFO merely stands for
      // "none of the three" and becomes Other, as does an entry whose lookup fails.
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
        }
      }
      WalkKind kind = type == DT_DIR ? WalkKind::Dir
                      : type == DT_LNK ? WalkKind::Symlink
                      : type == DT_REG ? WalkKind::File
                                       : WalkKind::Other;
      // Checked before the hidden-name skip, which would otherwise hide the ignore files and
      // ".git" from the walk itself.
      if (name[0] == '.') {
        if (std::strcmp(name, ".ignore") == 0) has_ignore = kind == WalkKind::File;
        else if (std::strcmp(name, ".gitignore") == 0) has_gitignore = kind == WalkKind::File;
        else if (std::strcmp(name, ".git") == 0) {
          has_git = true;
          git_is_dir = kind == WalkKind::Dir;
        }
        if (options_.skip_hidden) continue;
      }
      items.push_back({name, kind});
    }
    NodePtr node = job.node;
    bool in_repo = (node && node->in_repo) || has_git;
    bool read_git = options_.git_ignore && has_gitignore && (in_repo || !options_.require_git);
    bool read_dot = options_.dot_ignore && has_ignore;
    // Without any of these the children share the parent's node. A ".git" needs a node even when
    // there are no ignore files, because it marks where outer git rules stop.
    if (read_git || read_dot || has_git) {
      auto n = std::make_shared<IgnoreNode>();
      n->parent = node;
      n->rel = job.rel;
      n->in_repo = in_repo;
      n->repo_root = has_git;
      int err = 0;
      if (read_dot) {
        // `err` is not looked at here: inside the tree an unreadable ignore file counts as having
        // no rules, whereas above the root it ends the walk.
        if (auto t = read_at(fd, ".ignore", err)) n->dot_ignore = IgnoreRules::parse(*t);
      }
      if (read_git) {
        if (auto t = read_at(fd, ".gitignore", err)) n->git_ignore = IgnoreRules::parse(*t);
      }
      if (has_git && options_.git_exclude) n->git_exclude = repo_excludes(job.path, git_is_dir);
      node = std::move(n);
    }
    std::string rel;
    std::string path;
    for (const Item& item : items) {
      if (stopping()) break;
      rel = job.rel.empty() ? item.name : job.rel + "/" + item.name;
      // An ignored directory is neither reported nor queued, so a "!" rule for something inside it
      // is never consulted.
      if (node && is_ignored(*node, rel, item.kind == WalkKind::Dir)) continue;
      path = path_join(job.path, item.name);
      // The entry borrows `path`, the name and `fd`, so all three must outlive the visit; that is
      // why the directory is closed only after the loop.
      WalkEntry entry(path, item.kind, job.depth + 1, fd, item.name.c_str());
      if (visitor.visit(entry) == WalkStep::Quit) {
        stop(WalkStep::Quit);
        break;
      }
      if (item.kind == WalkKind::Dir) found.push_back(Job{path, rel, job.depth + 1, node});
    }
    closedir(dir);
  }

  // A copy, unlike make_visitor_ below, which refers to the caller's function and must stay valid
  // until run() returns.
  WalkOptions options_;
  const std::function<std::unique_ptr<WalkVisitor>()>& make_visitor_;
  IgnoreRules global_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_ once the threads run. Jobs are taken from the back, so the newest directories
  // are listed first.
  std::vector<Job> stack_;
  // Threads between taking a job and handing back its subdirectories; guarded by mu_.
  unsigned active_ = 0;
  std::atomic<bool> quit_{false};
};

}  // namespace

Result<FileMeta> WalkEntry::metadata() const {
  struct stat st;
  if (fstatat(dir_fd_, name_, &st, follow_ ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return fail_msg(os_error(path_, errno));
  FileMeta m;
  m.size = static_cast<uint64_t>(st.st_size);
  int64_t sec = st.st_mtim.tv_sec;
  // The limits stop one second short of the range so that adding the nanoseconds cannot overflow:
  // the largest accepted second is 9223372035. Times beyond them are clamped.
  constexpr int64_t kMaxSec = INT64_MAX / 1000000000 - 1;
  constexpr int64_t kMinSec = INT64_MIN / 1000000000 + 1;
  if (sec > kMaxSec) m.mtime_ns = INT64_MAX;
  else if (sec < kMinSec) m.mtime_ns = INT64_MIN;
  else m.mtime_ns = sec * 1000000000 + st.st_mtim.tv_nsec;
  return m;
}

void walk_parallel(const std::string& root, const WalkOptions& options,
                   const std::function<std::unique_ptr<WalkVisitor>()>& make_visitor) {
  Walker walker(options, make_visitor);
  walker.run(root);
}

unsigned default_walk_threads() {
  unsigned hw = std::thread::hardware_concurrency();
  if (hw == 0) return 1;
  return hw < 16 ? hw : 16;
}

}  // namespace tembic
