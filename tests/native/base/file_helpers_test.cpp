#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <stdexcept>

#include "base/atomic_file.h"
#include "base/buffered_writer.h"
#include "base/byte_io.h"
#include "base/decimal.h"
#include "base/guarded_thread.h"
#include "base/mapped_file.h"
#include "base/phase_trace.h"
#include "base/quoted_text.h"
#include "base/safe_fs.h"
#include "base/test_hooks.h"
#include "fs_fixture.h"

namespace tembic {
namespace {

TEST(AtomicFile, PublishesWholeFileAndLeavesNoTemporary) {
  auto dir = make_temp_dir();
  auto path = path_join(dir, "f.bin");
  ASSERT_TRUE(write_file_atomic(path, std::string_view("hello")));
  auto m = MappedFile::open(path);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->data()), m->size()), "hello");
  auto names = list_dir(dir);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"f.bin"});
  {
    auto w = AtomicFileWriter::create(path);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write(std::string_view("abandoned")));
  }  // dropped without finish: the old file stays, the temporary goes
  EXPECT_EQ(*read_file_no_follow(path, 1ull << 30), "hello");
  EXPECT_EQ(list_dir(dir)->size(), 1u);
  ASSERT_TRUE(remove_tree_no_follow(dir));
}

// A writer that leaves the flush to the commit publishes the same way: the
// whole file under its name, no temporary left, the old file kept when it is
// dropped unfinished, also after a move.
TEST(AtomicFile, EitherFlushPublishesTheSameWay) {
  for (FileFlush flush : {FileFlush::OnFinish, FileFlush::ByCommit}) {
    SCOPED_TRACE(flush == FileFlush::OnFinish ? "on finish" : "by commit");
    auto dir = make_temp_dir();
    auto path = path_join(dir, "f.bin");
    {
      auto w = AtomicFileWriter::create(path, path + ".tmp", flush);
      ASSERT_TRUE(w);
      ASSERT_TRUE(w->write(std::string_view("hel")));
      AtomicFileWriter moved = std::move(*w);
      ASSERT_TRUE(moved.write(std::string_view("lo")));
      ASSERT_TRUE(moved.finish());
    }
    EXPECT_EQ(*read_file_no_follow(path, 1ull << 30), "hello");
    EXPECT_EQ(*list_dir(dir), std::vector<std::string>{"f.bin"});
    {
      auto w = BufferedFileWriter::create(path, {}, 4, flush);
      ASSERT_TRUE(w);
      ASSERT_TRUE(w->write(std::string_view("abandoned")));
    }
    EXPECT_EQ(*read_file_no_follow(path, 1ull << 30), "hello");
    EXPECT_EQ(*list_dir(dir), std::vector<std::string>{"f.bin"});
    ASSERT_TRUE(remove_tree_no_follow(dir));
  }
}

// What the write-back hook saw: how often it ran, and the size of the file
// it was handed when it last ran.
int g_writeback_calls = 0;
int g_writeback_errno = 0;  // nonzero: the hook refuses with it
off_t g_writeback_size = -1;

int probe_writeback(int fd) {
  ++g_writeback_calls;
  struct stat st;
  g_writeback_size = ::fstat(fd, &st) == 0 ? st.st_size : -1;
  if (g_writeback_errno == 0) return 0;
  errno = g_writeback_errno;
  return -1;
}

// A writer that leaves its flush to the commit starts the write-back once,
// after its last byte is in the file (the buffered writer's buffer included);
// the others never start it. The start is a hint: refused, the file is
// published all the same, byte for byte.
TEST(AtomicFile, ByCommitStartsWritebackOfTheWholeFileAsAHint) {
  struct Case {
    FileFlush flush;
    int refusal;
    int calls;
  } cases[] = {{FileFlush::OnFinish, 0, 0}, {FileFlush::Scratch, 0, 0}, {FileFlush::ByCommit, 0, 1},
               {FileFlush::ByCommit, ENOSYS, 1}, {FileFlush::ByCommit, EIO, 1}};
  const std::string bytes = "the whole file, written in parts";
  set_writeback_test_hook(probe_writeback);
  for (const Case& c : cases)
    for (bool buffered : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(c.flush)) + " refusal " + std::to_string(c.refusal) +
                   (buffered ? " buffered" : " direct"));
      g_writeback_calls = 0;
      g_writeback_errno = c.refusal;
      g_writeback_size = -1;
      auto dir = make_temp_dir();
      auto path = path_join(dir, "f.bin");
      if (buffered) {
        auto w = BufferedFileWriter::create(path, {}, 16, c.flush);
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->write(std::string_view(bytes).substr(0, 20)));  // through
        ASSERT_TRUE(w->write(std::string_view(bytes).substr(20)));      // left in the buffer
        ASSERT_TRUE(w->finish());
      } else {
        auto w = AtomicFileWriter::create(path, {}, c.flush);
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->write(std::string_view(bytes).substr(0, 5)));
        ASSERT_TRUE(w->write(std::string_view(bytes).substr(5)));
        ASSERT_TRUE(w->finish());
      }
      EXPECT_EQ(g_writeback_calls, c.calls);
      if (c.calls) {
        EXPECT_EQ(g_writeback_size, static_cast<off_t>(bytes.size()));
      }
      EXPECT_EQ(*read_file_no_follow(path, 1ull << 30), bytes);
      EXPECT_EQ(*list_dir(dir), std::vector<std::string>{"f.bin"});
      ASSERT_TRUE(remove_tree_no_follow(dir));
    }
  set_writeback_test_hook(nullptr);
}

// The system call behind the hint refuses what is not a file, and that is
// all it does: nothing fails.
TEST(AtomicFile, WritebackOfAPipeIsRefused) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(start_writeback(fds[1]));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(MappedFile, RefusesLinksAndNonRegularFiles) {
  auto dir = make_temp_dir();
  auto target = path_join(dir, "t");
  ASSERT_TRUE(write_file_atomic(target, std::string_view("x")));
  ASSERT_EQ(::symlink(target.c_str(), path_join(dir, "link").c_str()), 0);
  EXPECT_FALSE(MappedFile::open(path_join(dir, "link")));
  EXPECT_FALSE(MappedFile::open(dir));
  EXPECT_FALSE(read_file_no_follow(path_join(dir, "link"), 1ull << 30));
  // The size bound: up to it the file is read, past it refused unread.
  EXPECT_EQ(*read_file_no_follow(target, 1), "x");
  auto over = read_file_no_follow(target, 0);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "refusing to read " + target + ": 1 bytes, more than the 0 its format allows");
  ASSERT_TRUE(write_file_atomic(path_join(dir, "empty"), std::string_view("")));
  auto e = MappedFile::open(path_join(dir, "empty"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->size(), 0u);
  ASSERT_TRUE(remove_tree_no_follow(dir));
}

// The resident kilobytes of the mapping that starts at `start`, from
// /proc/self/smaps; -1 when no mapping starts there.
long resident_kib_of_mapping(const void* start) {
  std::ifstream smaps("/proc/self/smaps");
  const auto want = reinterpret_cast<uintptr_t>(start);
  bool in_mapping = false;
  for (std::string line; std::getline(smaps, line);) {
    // A mapping's header starts with its lower-case hex range; its fields
    // with a capitalised name.
    uintptr_t lo = 0;
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && !std::isupper(static_cast<unsigned char>(line[0]))) {
      in_mapping = std::sscanf(line.c_str(), "%lx-", &lo) == 1 && lo == want;
      continue;
    }
    long kib = 0;
    if (in_mapping && std::sscanf(line.c_str(), "Rss: %ld kB", &kib) == 1) return kib;
  }
  return -1;
}

TEST(MappedFile, DroppedPagesLeaveResidentMemoryAndReadBackTheSame) {
  auto dir = make_temp_dir();
  auto path = path_join(dir, "f");
  std::string text(64 * 4096, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 131 + i / 4096);
  ASSERT_TRUE(write_file_atomic(path, std::string_view(text)));
  auto m = MappedFile::open(path);
  ASSERT_TRUE(m);
  auto same = [&] { return std::string_view(reinterpret_cast<const char*>(m->data()), m->size()) == text; };
  ASSERT_TRUE(same());
  EXPECT_EQ(resident_kib_of_mapping(m->data()), 256);
  m->drop_resident();
  EXPECT_EQ(resident_kib_of_mapping(m->data()), 0);
  EXPECT_TRUE(same());
  EXPECT_EQ(resident_kib_of_mapping(m->data()), 256);
  MappedFile().drop_resident();  // an empty view: nothing to drop
  *m = MappedFile();
  ASSERT_TRUE(remove_tree_no_follow(dir));
}

// A range drops the pages it touches, partly touched ones included, and
// nothing past the view; the bytes read back the same.
TEST(MappedFile, DroppedRangeLeavesOnlyItsPages) {
  auto dir = make_temp_dir();
  auto path = path_join(dir, "f");
  std::string text(16 * 4096, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + i / 4096);
  ASSERT_TRUE(write_file_atomic(path, std::string_view(text)));
  auto m = MappedFile::open(path);
  ASSERT_TRUE(m);
  auto same = [&] { return std::string_view(reinterpret_cast<const char*>(m->data()), m->size()) == text; };
  struct Case {
    uint64_t offset, len;
    long resident_kib;  // of the 64 KiB view, after the drop
  } cases[] = {
      {0, 4096, 60},               // one whole page
      {4095, 2, 56},               // two pages, each only partly in the range
      {8 * 4096, 1ull << 40, 32},  // to the end, however long
      {16 * 4096, 4096, 64},       // past the view: nothing
      {100, 0, 64},                // empty: nothing
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(same());
    ASSERT_EQ(resident_kib_of_mapping(m->data()), 64);
    m->drop_resident(c.offset, c.len);
    EXPECT_EQ(resident_kib_of_mapping(m->data()), c.resident_kib) << c.offset << " " << c.len;
  }
  EXPECT_TRUE(same());
  MappedFile().drop_resident(0, 4096);  // an empty view: nothing to drop
  *m = MappedFile();
  ASSERT_TRUE(remove_tree_no_follow(dir));
}

TEST(SafeFs, RemovalNeverFollowsLinks) {
  auto outside = make_temp_dir();
  ASSERT_TRUE(write_file_atomic(path_join(outside, "keep"), std::string_view("k")));
  auto dir = make_temp_dir();
  ASSERT_TRUE(make_dirs(path_join(dir, "a/b")));
  ASSERT_EQ(::symlink(outside.c_str(), path_join(dir, "a/b/out").c_str()), 0);
  ASSERT_EQ(::symlink(path_join(outside, "keep").c_str(), path_join(dir, "a/f").c_str()), 0);
  EXPECT_FALSE(remove_file_no_follow(path_join(dir, "a")));  // a directory is refused
  ASSERT_TRUE(remove_tree_no_follow(dir));
  EXPECT_EQ(entry_type(dir), EntryType::Missing);
  EXPECT_EQ(entry_type(path_join(outside, "keep")), EntryType::Regular);
  ASSERT_TRUE(remove_tree_no_follow(outside));
}

TEST(SafeFs, CarryByHardLink) {
  auto dir = make_temp_dir();
  ASSERT_TRUE(write_file_atomic(path_join(dir, "a"), std::string_view("abc")));
  auto linked = hard_link_or_copy(path_join(dir, "a"), path_join(dir, "b"));
  ASSERT_TRUE(linked);
  EXPECT_TRUE(*linked);
  struct stat st;
  ASSERT_EQ(::stat(path_join(dir, "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  ASSERT_TRUE(remove_tree_no_follow(dir));
}

TEST(SafeFs, LinkOnlyRegularFilesAndCompareDirectories) {
  auto dir = make_temp_dir();
  ASSERT_TRUE(write_file_atomic(path_join(dir, "a"), std::string_view("abc")));
  ASSERT_EQ(::symlink(path_join(dir, "a").c_str(), path_join(dir, "l").c_str()), 0);
  EXPECT_FALSE(hard_link_no_follow(path_join(dir, "l"), path_join(dir, "b")));  // a link is not a source
  ASSERT_TRUE(hard_link_no_follow(path_join(dir, "a"), path_join(dir, "l")));   // replaces the link itself
  EXPECT_EQ(entry_type(path_join(dir, "l")), EntryType::Regular);
  EXPECT_EQ(regular_file_size(path_join(dir, "l")), 3u);
  EXPECT_FALSE(regular_file_size(dir));
  EXPECT_TRUE(same_directory(dir, dir + "/./"));
  EXPECT_TRUE(same_directory("/no/such//dir/", "/no/such/./dir"));
  EXPECT_FALSE(same_directory("/no/such/dir", "/no/such"));
  ASSERT_TRUE(make_dirs(path_join(dir, "sub")));
  EXPECT_TRUE(remove_empty_dir(path_join(dir, "sub")));
  EXPECT_FALSE(remove_empty_dir(dir));  // not empty
  ASSERT_TRUE(remove_tree_no_follow(dir));
}

// What the file system refuses to create, write, rename, link or remove is
// an I/O error (Error::io); what a helper refuses on its own rules is not.
TEST(SafeFs, FailuresOfTheFileSystemAreIoErrors) {
  TempTree d;
  d.write("file", "f");
  d.write("full/inner", "i");
  ASSERT_EQ(::symlink(d.path("file").c_str(), d.path("link").c_str()), 0);
  struct Case {
    const char* name;
    std::function<Status<>()> run;
    bool io;
  } cases[] = {
      {"a directory under a file", [&] { return make_dirs(d.path("file/sub")); }, true},
      {"a directory where a file is", [&] { return make_dirs(d.path("file")); }, true},
      {"a file in a missing directory",
       [&] { return write_file_atomic(d.path("missing/f"), std::string_view("x")); }, true},
      {"a file renamed over a full directory", [&] { return write_file_atomic(d.path("full"), std::string_view("x")); },
       true},
      {"a link into a missing directory", [&] { return hard_link_no_follow(d.path("file"), d.path("missing/f")); },
       true},
      {"a full directory removed as empty", [&] { return remove_empty_dir(d.path("full")); }, true},
      {"a directory removed as a file", [&] { return remove_file_no_follow(d.path("full")); }, false},
      {"a link linked", [&] { return hard_link_no_follow(d.path("link"), d.path("other")); }, false},
      {"a missing directory carried", [&]() -> Status<> {
         auto r = hard_link_or_copy(d.path("missing"), d.path("other"));
         if (!r) return fail(std::move(r).error());
         return Unit{};
       },
       false},
  };
  for (const Case& c : cases) {
    Status<> st = c.run();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().io, c.io) << c.name << ": " << st.error().message;
  }
}

TEST(BufferedFileWriter, SmallAndLargeWritesKeepOrder) {
  auto dir = make_temp_dir();
  auto path = path_join(dir, "f");
  auto w = BufferedFileWriter::create(path, {}, 8);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write(std::string_view("abc")));
  ASSERT_TRUE(w->write(std::string_view("0123456789")));  // larger than the buffer
  ASSERT_TRUE(w->u32(0x64636261));
  EXPECT_EQ(w->size(), 17u);
  ASSERT_TRUE(w->finish());
  EXPECT_EQ(*read_file_no_follow(path, 1ull << 30), "abc0123456789abcd");
  ASSERT_TRUE(remove_tree_no_follow(dir));
}

TEST(Decimal, ParsesStrictU32) {
  std::vector<std::pair<const char*, std::optional<uint32_t>>> cases = {
      {"0", 0u}, {"+8", 8u}, {"0007", 7u}, {"4294967295", UINT32_MAX}, {"4294967296", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt}, {"1a", std::nullopt}, {" 1", std::nullopt}};
  for (auto [text, want] : cases) EXPECT_EQ(parse_u32_decimal(text), want) << text;
  EXPECT_EQ(quoted_text("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u{1}\"");
}

TEST(ByteIo, ReadsNeverPassTheEnd) {
  ByteWriter w;
  w.u32(0x01020304);
  w.u16(7);
  w.bytes(std::string_view("ab"));
  auto buf = w.take();
  ByteReader r(buf);
  uint32_t a;
  uint16_t b;
  uint64_t too_big;
  std::string_view s;
  ASSERT_TRUE(r.u32(a));
  ASSERT_TRUE(r.u16(b));
  EXPECT_FALSE(r.u64(too_big));  // 2 bytes left
  EXPECT_EQ(r.pos(), 6u);
  EXPECT_FALSE(r.text(3, s));
  ASSERT_TRUE(r.text(2, s));
  EXPECT_EQ(s, "ab");
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(read_le_at<uint16_t>(buf, 4), 7);
  EXPECT_FALSE(read_le_at<uint32_t>(buf, 6));
  EXPECT_FALSE(read_le_at<uint8_t>(buf, UINT64_MAX));
  EXPECT_FALSE(checked_mul(UINT64_MAX / 2, 3));
  EXPECT_FALSE(range_fits(5, UINT64_MAX, 10));
  EXPECT_TRUE(range_fits(10, 0, 10));
}

TEST(GuardedThread, ReportsPanicFromTheJoiningSide) {
  GuardedThread ok("worker", [] {});
  EXPECT_TRUE(ok.join());
  GuardedThread bad("pack writer", [] { throw std::runtime_error("disk gone"); });
  auto s = bad.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "pack writer panicked: disk gone");
  { GuardedThread dropped("dropped", [] { throw 3; }); }  // joined on destruction, no terminate
}

}  // namespace
}  // namespace tembic
