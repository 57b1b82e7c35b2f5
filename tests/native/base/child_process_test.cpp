/*
 * Runs small shell scripts as child processes to check how a program is looked up, what it
 * receives and what comes back. The scripts are written into a temporary tree, and PATH is
 * replaced for the length of a scope so that the lookup finds them there. A run returns the exit
 * status with both outputs collected, while a program that cannot be found is an error and not a
 * status.
 */
#include "base/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "fs_fixture.h"
#include "watchdog.h"
#include "scoped_env.h"

namespace tembic {
namespace {

void write_script(const std::string& path, const std::string& body) {
  // The stream is a temporary that ends with this statement, which flushes and closes the file. On
  // Linux a file still open for writing cannot be executed.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

TEST(ChildProcess, ProgramIsFoundOnAbsolutePathEntriesOnly) {
  TempTree tree;
  tree.mkdir("bin");
  write_script(tree.path("bin/tembic-probe"), "echo probe\n");
  // A decoy in the directory the test changes into; a lookup that used the current directory would
  // find it.
  write_script(tree.path("tembic-probe"), "echo cwd\n");
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(tree.root().c_str()), 0);
  {
    // Empty, "." and relative entries all name the current directory's tree.
    ScopedEnv path("PATH", "::.:bin");
    auto found = find_program_on_path("tembic-probe");
    EXPECT_FALSE(found.ok());
    if (!found.ok()) {
      EXPECT_EQ(found.error().message, system_error_text(ENOENT));
    }
    // A name with a slash is refused, although the file it names exists.
    EXPECT_FALSE(find_program_on_path("./tembic-probe").ok());
  }
  {
    // The relative bin comes first and also leads to the script. The result must still be the
    // absolute path, which shows that the first entry was skipped and the search went on.
    std::string dirs = "bin:" + tree.path("bin");
    ScopedEnv path("PATH", dirs.c_str());
    auto found = find_program_on_path("tembic-probe");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(*found, tree.path("bin/tembic-probe"));
  }
  // The working directory belongs to the whole process, so later tests would otherwise start in a
  // removed tree.
  ASSERT_EQ(::chdir(old_cwd), 0);
}

TEST(ChildProcess, RunsWithArgvStdinNullAndBothOutputs) {
  TempTree tree;
  // Arguments arrive as given (no shell splitting or expansion); stdin is empty.
  write_script(tree.path("tembic-probe"),
               "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n"
               "cat\n"
               "echo oops >&2\n"
               "exit 3\n");
  // The script calls cat, so the system directories have to stay on the path.
  std::string dirs = tree.root() + ":/usr/bin:/bin";
  ScopedEnv path("PATH", dirs.c_str());
  auto ran = run_child("tembic-probe", {"a b", "$HOME", ";ls"});
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->status, 3);
  // One pair of brackets per argument. Nothing follows the last one because cat meets the end of
  // its input at once.
  EXPECT_EQ(ran->out, "[a b][$HOME][;ls]");
  EXPECT_EQ(ran->err, "oops\n");
}

TEST(ChildProcess, LargeStandardErrorBeforeOutputDoesNotBlock) {
  Watchdog dog("child with a full standard-error pipe");
  TempTree tree;
  // A million bytes is far more than a pipe holds, 65536 by default on Linux. A parent that read
  // standard output to its end before turning to standard error would wait for a child that is
  // itself stuck writing.
  write_script(tree.path("tembic-probe"), "head -c 1000000 /dev/zero >&2\necho done\n");
  std::string dirs = tree.root() + ":/usr/bin:/bin";
  ScopedEnv path("PATH", dirs.c_str());
  auto ran = run_child("tembic-probe", {});
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->status, 0);
  EXPECT_EQ(ran->out, "done\n");
  EXPECT_EQ(ran->err.size(), 1000000u);
}

TEST(ChildProcess, DroppedChildIsKilledAndReaped) {
  Watchdog dog("dropping a running child");
  TempTree tree;
  // With exec the shell becomes sleep under the same process id, so killing that id leaves no
  // second process behind.
  write_script(tree.path("tembic-probe"), "exec sleep 600\n");
  std::string dirs = tree.root() + ":/usr/bin:/bin";
  ScopedEnv path("PATH", dirs.c_str());
  // Declared outside the block because it is needed after the child object is gone.
  pid_t pid;
  {
    auto spawned = ChildProcess::spawn("tembic-probe", {});
    ASSERT_TRUE(spawned.ok());
    pid = spawned->pid();
    // Signal 0 sends nothing and only checks that the process exists.
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  // Reaped: not even a zombie is left under that id.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcess, MissingProgramIsAnError) {
  // The entry is absolute but does not exist, so the outcome does not depend on git being
  // installed.
  ScopedEnv path("PATH", "/nonexistent-dir");
  auto ran = run_child("git", {"--version"});
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().message, system_error_text(ENOENT));
}

}  // namespace
}  // namespace tembic
