// Three edits of one file of a large real tree, each rebuilt three ways over
// the same prior generation, each in its own process: by the driver (a
// blank line inserted above a function takes the respan path; the same file
// with a statement added to a body takes the defs-stable path; and with a
// new function at its end, the defs-changed path), by the full
// pipeline of verified mode (which runs no fast path and re-hashes the
// reused files), and `git status --porcelain` on the edited tree. Per
// rebuild: wall time, the phase trace's time per phase, bytes written and
// bytes hard-linked from the prior generation, peak RSS. All of it runs on
// the tree and on its first half (by sorted top-level entry), to show how
// each way grows with the tree.
//
// The tree is TEMBIC_BENCH_TREE (default /work/cache/trees/cargo-vendor, a
// `cargo vendor` of a few big crates, never edited): it is copied to
// TEMBIC_BENCH_SCRATCH (default /work/cache/incremental-bench), whole and
// halved, made a git repository there and edited there only.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "git_child.h"
#include "base/atomic_file.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "index/driver/build_driver.h"
#include "index/generation/generation.h"

namespace tembic {
namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs `argv` with no shell; false unless it exits 0.
bool run(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct ChildRun {
  bool ok = false;
  double wall_ms = 0;
  double peak_rss_mib = 0;
  std::string result;  // what the child wrote
  std::string trace;   // its standard error
};

// Runs `work` in a forked child with standard error sent to a file; the
// child's text result goes through another file.
template <class Work>
ChildRun in_child(const std::string& scratch, Work work) {
  const std::string err = path_join(scratch, "child.stderr"), out = path_join(scratch, "child.result");
  (void)remove_file_no_follow(err);
  (void)remove_file_no_follow(out);
  ChildRun r;
  const double start = now_ms();
  pid_t pid = ::fork();
  if (pid == 0) {
    std::FILE* e = std::freopen(err.c_str(), "w", stderr);
    (void)e;
    const std::string text = work();
    std::ofstream(out) << text;
    std::fflush(stderr);
    ::_exit(0);
  }
  int status = 0;
  struct rusage u {};
  ::wait4(pid, &status, 0, &u);
  r.wall_ms = now_ms() - start;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.peak_rss_mib = static_cast<double>(u.ru_maxrss) / 1024.0;
  if (auto text = read_file_no_follow(out, 1 << 20)) r.result = *text;
  if (auto text = read_file_no_follow(err, 64 << 20)) r.trace = *text;
  return r;
}

// Time between consecutive phase lines, summed per message that ends the
// interval, in first-seen order.
void print_phases(const std::string& trace, double floor_ms) {
  std::istringstream in(trace);
  std::string line;
  double last = -1;
  std::vector<std::pair<std::string, double>> order;
  std::map<std::string, size_t> at;
  double first = -1, end = 0;
  while (std::getline(in, line)) {
    if (!line.starts_with("[phase ")) continue;
    const size_t s = line.find("s] ");
    if (s == std::string::npos) continue;
    const double t = std::atof(line.c_str() + 7) * 1000.0;
    std::string msg = line.substr(s + 3);
    if (msg.size() > 72) msg = msg.substr(0, 72) + "…";
    if (first < 0) first = t;
    if (last >= 0) {
      auto [it, fresh] = at.emplace(msg, order.size());
      if (fresh) order.emplace_back(msg, 0.0);
      order[it->second].second += t - last;
    }
    last = end = t;
  }
  std::printf("    traced span %.1f ms; phases of at least %.1f ms (time up to the line):\n", end - first, floor_ms);
  for (const auto& [msg, ms] : order)
    if (ms >= floor_ms) std::printf("      %8.2f ms  %s\n", ms, msg.c_str());
}

// Bytes of the generation's regular files that are the prior generation's
// own files (same inode), and bytes written anew.
void print_bytes(const std::string& gen, const std::string& prior) {
  uint64_t linked = 0, written = 0, linked_files = 0, written_files = 0;
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    const std::string rel = stack.back();
    stack.pop_back();
    auto names = list_dir(rel.empty() ? gen : path_join(gen, rel));
    if (!names) continue;
    for (const auto& n : *names) {
      const std::string r = rel.empty() ? n : rel + "/" + n;
      struct stat a {}, b {};
      if (::lstat(path_join(gen, r).c_str(), &a) != 0) continue;
      if (S_ISDIR(a.st_mode)) {
        stack.push_back(r);
        continue;
      }
      if (!S_ISREG(a.st_mode)) continue;
      if (::lstat(path_join(prior, r).c_str(), &b) == 0 && a.st_ino == b.st_ino) {
        linked += static_cast<uint64_t>(a.st_size);
        ++linked_files;
      } else {
        written += static_cast<uint64_t>(a.st_size);
        ++written_files;
      }
    }
  }
  std::printf("    bytes written %.2f MiB in %llu files, linked %.2f MiB in %llu files\n", written / 1048576.0,
              static_cast<unsigned long long>(written_files), linked / 1048576.0,
              static_cast<unsigned long long>(linked_files));
}

// The first Rust file with a top-level "fn " line past its first lines; the
// edit puts a blank line above that line.
bool insert_blank_line(const std::string& tree, std::string& edited) {
  std::vector<std::string> stack{tree};
  while (!stack.empty()) {
    const std::string dir = stack.back();
    stack.pop_back();
    auto names = list_dir(dir);
    if (!names) continue;
    for (auto it = names->rbegin(); it != names->rend(); ++it) {
      const std::string p = path_join(dir, *it);
      if (*it == ".git") continue;
      const EntryType t = entry_type(p);
      if (t == EntryType::Directory) stack.push_back(p);
      if (t != EntryType::Regular || !it->ends_with(".rs")) continue;
      auto text = read_file_no_follow(p, 1 << 20);
      if (!text) continue;
      const size_t at = text->find("\nfn ", 200);
      if (at == std::string::npos) continue;
      std::string out = text->substr(0, at + 1) + "\n" + text->substr(at + 1);
      if (!write_file_atomic(p, out)) return false;
      edited = p;
      return true;
    }
  }
  return false;
}

// A statement added to the body of the function after `at` in the edited
// file: its definitions stay, its body changes.
bool add_body_statement(const std::string& edited) {
  auto text = read_file_no_follow(edited, 1 << 20);
  if (!text) return false;
  const size_t fn = text->find("\nfn ", 200);
  if (fn == std::string::npos) return false;
  const size_t open = text->find("{\n", fn);
  if (open == std::string::npos) return false;
  std::string out = text->substr(0, open + 2) + "    let _bench_edit = 1;\n" + text->substr(open + 2);
  return static_cast<bool>(write_file_atomic(edited, out));
}

// A new top-level function at the end of the edited file: one definition
// more, every other one in place.
bool add_function(const std::string& edited) {
  auto text = read_file_no_follow(edited, 1 << 20);
  if (!text) return false;
  return static_cast<bool>(write_file_atomic(edited, *text + "\nfn tembic_bench_added() -> u32 {\n    7\n}\n"));
}

std::string build_in_child(const std::string& tree, const std::string& index) {
  auto r = run_build(tree, index);
  if (!r) return "error: " + r.error().message;
  return render_build_report_line(*r) + " | note: " + r->pass_notes[0].substr(0, 20);
}

// The fast path's and git status's wall times of one edit.
struct EditTimes {
  double fast_ms = 0, full_ms = 0, git_ms = 0;
};

// One tree: the copy of `entries` of `source` made a git repository, built
// once, then each edit rebuilt by the driver and by the full pipeline over
// the same prior generation, and git status.
bool bench_tree(const std::string& source, const std::vector<std::string>& entries, const std::string& scratch,
                const std::string& home, EditTimes& respan, EditTimes& body, EditTimes& added) {
  const std::string tree = path_join(scratch, "tree"), prior_index = path_join(scratch, "prior-index");
  (void)remove_tree_no_follow(scratch);
  if (!make_dirs(tree)) return false;
  for (const std::string& e : entries)
    if (!run({"cp", "-a", path_join(source, e), tree}))
      return std::fprintf(stderr, "copy of %s failed\n", e.c_str()), false;
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", tree, "-c", "user.name=b", "-c", "user.email=b@example.invalid", "-c",
                               "commit.gpgsign=false"});
    auto out = run_git(args, home);
    return out && out->exit_code == 0;
  };
  if (!git({"init", "-q"}) || !git({"add", "-A"}) || !git({"commit", "-q", "-m", "tree"}))
    return std::fprintf(stderr, "git init of the copy failed\n"), false;
  ChildRun first = in_child(scratch, [&] { return build_in_child(tree, prior_index); });
  std::printf("prior full build: %.0f ms, peak RSS %.0f MiB: %s\n", first.wall_ms, first.peak_rss_mib,
              first.result.c_str());
  if (!first.ok || first.result.starts_with("error")) return false;
  ::sleep(3);  // the edits fall outside the racy window of the prior manifest

  std::string edited;
  if (!insert_blank_line(tree, edited)) return std::fprintf(stderr, "no file to edit\n"), false;
  struct Edit {
    const char* name;
    const char* fast;
    EditTimes& times;
    bool (*apply)(const std::string&);  // none: the blank line already written
  } edits[] = {{"a blank line inserted above a function", "respan", respan, nullptr},
               {"the same, and a statement added to the next function's body", "defs-stable", body,
                add_body_statement},
               {"the same, and a new function at the end of the file", "defs-changed", added, add_function}};
  for (const Edit& e : edits) {
    if (e.apply && !e.apply(edited)) return std::fprintf(stderr, "no place for the edit: %s\n", e.name), false;
    std::printf("\nedit: %s, in %s\n", e.name, edited.c_str());
    for (const char* verify : {static_cast<const char*>(nullptr), "1"}) {
      const std::string index = path_join(scratch, verify ? "full-index" : "fast-index");
      (void)remove_tree_no_follow(index);
      if (!run({"cp", "-al", prior_index, index})) return false;
      const std::string prior_gen = current_generation_dir(index);
      ChildRun r = in_child(scratch, [&] {
        ::setenv("TEMBIC_PHASE_TRACE", "1", 1);
        if (verify) ::setenv("TEMBIC_VERIFY_CACHE", verify, 1);
        return build_in_child(tree, index);
      });
      std::printf("%s: %.1f ms wall (child process), peak RSS %.0f MiB\n  %s\n",
                  verify ? "full pipeline (TEMBIC_VERIFY_CACHE=1)" : e.fast, r.wall_ms, r.peak_rss_mib,
                  r.result.c_str());
      print_phases(r.trace, verify ? 20.0 : 0.2);
      print_bytes(current_generation_dir(index), prior_gen);
      (verify ? e.times.full_ms : e.times.fast_ms) = r.wall_ms;
    }
    ChildRun st = in_child(scratch, [&] {
      auto out = run_git({"-C", tree, "status", "--porcelain"}, home);
      return out && out->exit_code == 0 ? std::string("ok") : std::string("error");
    });
    std::printf("git status --porcelain: %.1f ms wall, peak RSS %.0f MiB (%s)\n", st.wall_ms, st.peak_rss_mib,
                st.result.c_str());
    e.times.git_ms = st.wall_ms;
    std::printf("ratios: full / %s %.1f, %s / git status %.2f\n", e.fast, e.times.full_ms / e.times.fast_ms, e.fast,
                e.times.fast_ms / e.times.git_ms);
  }
  return true;
}

int bench_main() {
  const std::string source = env_or("TEMBIC_BENCH_TREE", "/work/cache/trees/cargo-vendor");
  const std::string scratch = env_or("TEMBIC_BENCH_SCRATCH", "/work/cache/incremental-bench");
  const std::string home = env_or("HOME", "/root");
  auto names = list_dir(source);
  if (!names || names->empty()) return std::fprintf(stderr, "no tree at %s\n", source.c_str()), 1;
  std::vector<std::string> all(names->begin(), names->end());
  std::sort(all.begin(), all.end());
  const std::vector<std::string> half(all.begin(), all.begin() + static_cast<long>((all.size() + 1) / 2));

  EditTimes respan[2], body[2], added[2];
  const std::vector<std::string>* trees[] = {&all, &half};
  for (int i = 0; i < 2; ++i) {
    std::printf("\n=== %s (%zu of %zu top-level entries) ===\n", i == 0 ? "the tree" : "half of it",
                trees[i]->size(), all.size());
    if (!bench_tree(source, *trees[i], path_join(scratch, i == 0 ? "whole" : "half"), home, respan[i], body[i],
                    added[i]))
      return 1;
  }
  std::printf("\ngrowth from half the tree to the tree (wall time ratio): respan %.2f, defs-stable %.2f, "
              "defs-changed %.2f, full %.2f (respan edit), %.2f (body edit) and %.2f (new function), git status %.2f\n",
              respan[0].fast_ms / respan[1].fast_ms, body[0].fast_ms / body[1].fast_ms,
              added[0].fast_ms / added[1].fast_ms, respan[0].full_ms / respan[1].full_ms,
              body[0].full_ms / body[1].full_ms, added[0].full_ms / added[1].full_ms, added[0].git_ms / added[1].git_ms);
  if (!env_or("TEMBIC_BENCH_KEEP", "").empty()) return 0;
  (void)remove_tree_no_follow(scratch);
  return 0;
}

}  // namespace
}  // namespace tembic

int main() { return tembic::bench_main(); }
