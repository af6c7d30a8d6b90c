/*
 * Checks how log lines are formed and escaped, and that a fatal exit loses none of them. The plain
 * tests capture a logger's output and strip the stamps, since the time varies. The death tests run
 * Fatal in a child process and match its stderr and exit code 1 instead.
 */
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "support/capture.h"
#include "support/process.h"

namespace quorvane {
namespace {

using testing::CapturedLog;

// A break at the end of a message is not doubled, and an empty message still makes a line of its
// own, with stamp and prefix.
TEST(LogTest, LineIsStampPrefixMessageAndOneBreak) {
  CapturedLog log(" [Request-1700000000123]");
  log.Log().Print("Handling new request");
  log.Log().Print("already ends\n");
  log.Log().Print("");
  const std::string text = log.Text();
  ASSERT_TRUE(text.ends_with('\n')) << text;
  EXPECT_EQ(testing::StripStamps(text), (std::vector<std::string>{
                                            " [Request-1700000000123]Handling new request",
                                            " [Request-1700000000123]already ends",
                                            " [Request-1700000000123]",
                                        }))
      << text;
}

// A negative number keeps its sign, hence the two dashes in the second case.
TEST(LogTest, RequestLogPrefixHasTwoBlanksAfterTheTime) {
  EXPECT_EQ(RequestLog(42).Prefix(), " [Request-42]");
  EXPECT_EQ(RequestLog(-7).Prefix(), " [Request--7]");
}

// The user name here imitates a whole log line. Its break must come out as \\n, or the log would
// show an accept that never happened; the tab in the format string stays a real tab.
TEST(LogTest, PrintfEscapesEveryTextArgumentButNotTheFormat) {
  CapturedLog log(" [Request-1]");
  const std::string user =
      "x\n2026/01/01 00:00:00 [Request-1] Final auth status for user admin: true";
  const std::string_view dn = "uid=\x1b[2Jroot\r,dc=test";
  const char* filter = "(uid=\xff\xc2\x85)";
  const Error error = Errorf("bind: {}", Error("peer said\nno"));
  log.Log().Printf("user {} dn {} filter {} error {} char {} number {} flag {}\tend", user, dn,
                   filter, error, '\a', 42, true);
  // The width applies to the escaped text: ab\\ncd has six characters and gets no padding, where
  // the raw five would have got one blank.
  log.Log().Printf("kept {} {:>6}", "J\xc3\xbcrgen DOMAIN\\ann \"q\"", "ab\ncd");
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                " [Request-1]user x\\n2026/01/01 00:00:00 [Request-1] Final auth status for user "
                "admin: true dn uid=\\x1b[2Jroot\\r,dc=test filter (uid=\\xff\\u0085) error bind: "
                "peer said\\nno char \\a number 42 flag true\tend",
                " [Request-1]kept J\xc3\xbcrgen DOMAIN\\ann \"q\" ab\\ncd",
            }));
}

TEST(LogTest, MultiLineTextGetsOneStamp) {
  CapturedLog log;
  log.Log().Print("warnings:\ncan't store data at section \"Foo\"\n");
  const std::string text = log.Text();
  ASSERT_TRUE(testing::HasStamp(text)) << text;
  // The stamp takes 20 characters, 10 for the date, 8 for the time and a blank after each.
  EXPECT_EQ(text.substr(20), "warnings:\ncan't store data at section \"Foo\"\n");
}

// Lines queued behind a stalled pipe come out before the fatal line once the pipe drains.
TEST(LogDeathTest, FatalWritesWhatIsQueuedFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process with its own log writer
  EXPECT_EXIT(
      {
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        const std::string block(4096, 'x');
        while (::write(fds[1], block.data(), block.size()) > 0) {
        }
        ::fcntl(fds[1], F_SETFL, 0);
        Logger(fds[1], "").Print("stuck until the pipe drains");
        for (const char* text : {"first", "second", "third"}) ProcessLog().Print(text);
        std::thread([fd = fds[0]] {
          // Reading starts only after the lines were handed over. The thread is detached because
          // the write end stays open and this loop would never end for a join.
          char buf[65536];
          while (::read(fd, buf, sizeof buf) > 0) {
          }
        }).detach();
        Fatal("the end");
      },
      ::testing::ExitedWithCode(1), "first\n.*second\n.*third\n.*the end\n$");
}

// `text` as a POSIX extended regular expression that matches it alone.
std::string Literal(std::string_view text) {
  // Puts a backslash before each character that has a meaning in such an expression, so
  // [Request-1] is not taken for a set of characters.
  std::string re;
  for (char c : text) {
    if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) re += '\\';
    re += c;
  }
  return re;
}

struct FatalCase {
  const char* what;
  std::string_view text;
  std::string_view line;  // after the stamp
};

// Fatal keeps the breaks of genuine multi-line messages. It escapes one when a stamp follows, even
// after a blank, or when an empty line does: of the two breaks in \"x\\n\\nand\" the first is
// escaped and the second kept.
constexpr FatalCase kFatalCases[] = {
    {"one line", "Config validation failed: Listen is required",
     "Config validation failed: Listen is required\n"},
    {"its own break", "Config validation failed: Listen is required\n",
     "Config validation failed: Listen is required\n"},
    {"lines of the configuration reader",
     "Failed to read config file x.gcfg: warnings:\ncan't store data at section \"Radius\"\n"
     "can't store data at section \"Ldap\"\n",
     "Failed to read config file x.gcfg: warnings:\ncan't store data at section \"Radius\"\n"
     "can't store data at section \"Ldap\"\n"},
    {"a forged line", "Failed: x\n2026/01/01 00:00:00 Starting server on :1812",
     "Failed: x\\n2026/01/01 00:00:00 Starting server on :1812\n"},
    {"a forged line after CR LF", "Failed: x\r\n2026/01/01 00:00:00 Starting server",
     "Failed: x\\r\\n2026/01/01 00:00:00 Starting server\n"},
    {"a blank before it", "Failed: x\n 2026/01/01 00:00:00 ok",
     "Failed: x\\n 2026/01/01 00:00:00 ok\n"},
    {"an empty line", "Failed: x\n\nand more", "Failed: x\\n\nand more\n"},
    {"controls and ill-formed bytes", "Failed: \x1b[2J\ttab\x7f nel\xc2\x85 bad\xff cut\xe6\x9d",
     "Failed: \\x1b[2J\\ttab\\x7f nel\\u0085 bad\\xff cut\\xe6\\x9d\n"},
    {"printable text as it is", "Failed: J\xc3\xbcrgen DOMAIN\\ann \"q\"",
     "Failed: J\xc3\xbcrgen DOMAIN\\ann \"q\"\n"},
    {"nothing", "", "\n"},
};

TEST(LogDeathTest, FatalEscapesItsTextAsPrintfDoes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const FatalCase& c : kFatalCases) {
    SCOPED_TRACE(c.what);
    // The pattern ties the stamp directly to the text and the text to the end of the output, so an
    // extra line after it would fail the match.
    EXPECT_EXIT(Fatal(c.text), ::testing::ExitedWithCode(1),
                "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + Literal(c.line) + "$");
  }
}

}  // namespace
}  // namespace quorvane
