#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "base/atomic_file.h"
#include "base/error_chain.h"
#include "base/quoted_text.h"
#include "base/unicode_text.h"
#include "base/utf8.h"
#include "config/yaml/buffered_value.h"
#include "watchdog.h"

namespace tembic {
namespace {

TEST(DecodeUtf8Lossy, MaximalSubparts) {
  EXPECT_EQ(decode_utf8_lossy("ok é"), "ok é");
  EXPECT_EQ(decode_utf8_lossy("a\xE2\x82z"), "a\uFFFDz");  // one truncated sequence, one U+FFFD
  EXPECT_EQ(decode_utf8_lossy("\xFF\xFE"), "\uFFFD\uFFFD");
}

TEST(DecodeUtf8Lossy, EachIllFormedPartIsOneReplacement) {
  struct Case {
    const char* bytes;
    const char* text;
  };
  const Case cases[] = {
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},         // a valid four-byte scalar stays
      {"x\xF0\x9F\x98", "x\uFFFD"},                     // cut at the end
      {"\xF0\x9F\x98z\xF0\x9F", "\uFFFDz\uFFFD"},       // cut twice
      {"\xC0\xAF", "\uFFFD\uFFFD"},                     // an overlong form: no valid start at all
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},           // a surrogate
      {"\xE2\x82\xE2\x82\xAC", "\uFFFD\xE2\x82\xAC"},   // a cut sequence before a whole one
      {"\x80\x80", "\uFFFD\uFFFD"},                     // stray continuation bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << c.bytes;
    std::string joined;
    std::string_view bytes = c.bytes;
    for (std::size_t i = 0; i < bytes.size();) append_utf8(joined, next_scalar_lossy(bytes, i));
    EXPECT_EQ(joined, c.text) << c.bytes;
  }
}

// The one escaping rule, in its three uses: plain quoting, the debug form
// of error chains, and the YAML messages (which escape C1 controls too).
TEST(QuotedText, OneRuleForEveryQuotedForm) {
  struct Case {
    std::string text;
    std::string quoted;    // quoted_text and debug_quoted
    std::string rendered;  // render_quoted_text
  };
  const Case cases[] = {
      {"a\"b\\c\n\x01", "\"a\\\"b\\\\c\\n\\u{1}\"", "\"a\\\"b\\\\c\\n\\u{1}\""},
      {std::string("\t\r\0\x7F", 4), "\"\\t\\r\\0\\u{7f}\"", "\"\\t\\r\\0\\u{7f}\""},
      {"it's é", "\"it's é\"", "\"it's é\""},
      {"\xC2\x85", "\"\xC2\x85\"", "\"\\u{85}\""},
      {"a\xE2\x82z", "\"a\uFFFDz\"", "\"a\uFFFDz\""},
      {"\xC3(", "\"\uFFFD(\"", "\"\uFFFD(\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoted_text(c.text), c.quoted) << c.text;
    EXPECT_EQ(debug_quoted(c.text), c.quoted) << c.text;
    EXPECT_EQ(render_quoted_text(c.text), c.rendered) << c.text;
    EXPECT_TRUE(is_valid_utf8(quoted_text(c.text))) << c.text;
  }
}

// Bytes from outside files quoted into messages: well-formed text stays as
// it is, each byte of an ill-formed part becomes \x{hh}, so the result is
// always text.
TEST(EscapeNonUtf8, IllFormedBytesOnlyAndAlwaysText) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain \"q\" \\ é \uFFFD", "plain \"q\" \\ é \uFFFD"},
      {"last read: '\"\xFF'", "last read: '\"\\x{ff}'"},
      {"a\xE2\x82z", "a\\x{e2}\\x{82}z"},
      {"\xC0\xAF", "\\x{c0}\\x{af}"},        // an overlong form
      {"\xED\xA0\x80", "\\x{ed}\\x{a0}\\x{80}"},  // a surrogate
      {"\xF0\x9F\x98\x80\x80", "\U0001F600\\x{80}"},
      {"", ""},
  };
  for (const auto& [bytes, escaped] : cases) {
    EXPECT_EQ(escape_non_utf8(bytes), escaped) << bytes;
    EXPECT_TRUE(is_valid_utf8(escape_non_utf8(bytes))) << bytes;
  }
}

TEST(QuotedText, CharacterFormEscapesItsOwnQuote) {
  auto form = [](char32_t c) {
    std::string out;
    DebugForm(out, false, "C").character(c).finish();
    return out;
  };
  EXPECT_EQ(form('\''), "C('\\'')");
  EXPECT_EQ(form('"'), "C('\"')");
  EXPECT_EQ(form('\n'), "C('\\n')");
  EXPECT_EQ(form(0x1B), "C('\\u{1b}')");
}

TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* text;
    const char* trimmed;
  };
  const Case cases[] = {
      {" \t\r\n\f\va b\v\f\n\r\t ", "a b"},
      {"\xC2\xA0" "name\xE3\x80\x80", "name"},    // no-break space, ideographic space
      {"\xC2\x85" "x\xE2\x80\xA8", "x"},          // next line, line separator
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},   // zero width space is not White_Space
      {"\xFF x \xFF", "\xFF x \xFF"},             // ill-formed bytes are kept
      {" \xE3\x80 ", "\xE3\x80"},                 // a cut sequence is not white space
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

TEST(WriteFully, WholeBufferThroughShortWritesAndTheErrnoOfAFailure) {
  Watchdog dog("write_fully through a pipe");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string sent(3 << 20, 'q');  // far more than a pipe holds: short writes
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_EQ(write_fully(fds[1], sent), 0);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  EXPECT_EQ(write_fully(-1, std::string_view("x")), EBADF);
  EXPECT_EQ(write_fully(-1, std::string_view()), 0);  // nothing to write: no call at all
}

}  // namespace
}  // namespace tembic
