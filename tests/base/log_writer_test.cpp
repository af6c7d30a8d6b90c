#include "base/log_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quorvane {
namespace {

// A pipe whose read end the test drains at its own pace.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  int WriteFd() const { return write_; }
  void CloseRead() {
    if (read_ >= 0) ::close(read_);
    read_ = -1;
  }
  void CloseWrite() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }
  // Reads until the text read so far ends with `suffix` (or the pipe ends).
  std::string ReadUntil(std::string_view suffix) {
    while (!text_.ends_with(suffix) && ReadMore()) {
    }
    return text_;
  }
  // Reads until every writer has closed the pipe.
  std::string ReadAll() {
    while (ReadMore()) {
    }
    return text_;
  }

 private:
  // One read; false at the end of the pipe. A bound of 30 s keeps a failing test from hanging.
  bool ReadMore() {
    pollfd p{.fd = read_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 30000) != 1) {
      ADD_FAILURE() << "nothing more to read after " << text_.size() << " bytes";
      return false;
    }
    char buf[65536];
    const ssize_t n = ::read(read_, buf, sizeof buf);
    if (n <= 0) return false;
    text_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int read_ = -1;
  int write_ = -1;
  std::string text_;
};

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no line break>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(LogWriterTest, LinesOfManyThreadsComeOutWholeAndInTheirOrder) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 2000;
  Pipe pipe;
  std::thread reader;
  std::string text;
  {
    LogWriter writer(kThreads * kLinesEach);  // room for all, so that nothing can be dropped
    reader = std::thread([&] { text = pipe.ReadAll(); });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, &pipe, t] {
        for (int i = 0; i < kLinesEach; ++i) {
          writer.Write(pipe.WriteFd(),
                       fmt::format("thread {} line {} {:-<{}}\n", t, i, "", i % 97));
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(writer.Flush(std::chrono::seconds(30)));
  }
  pipe.CloseWrite();
  reader.join();

  std::vector<int> next(kThreads, 0);
  for (const std::string& line : SplitLines(text)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, next[t]) << "thread " << t;
    EXPECT_EQ(line, fmt::format("thread {} line {} {:-<{}}", t, i, "", i % 97));
    next[t] = i + 1;
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kLinesEach));
}

TEST(LogWriterTest, AStalledReaderLosesLinesNotTheWritersTime) {
  Pipe pipe;
  ASSERT_GE(::fcntl(pipe.WriteFd(), F_SETPIPE_SZ, 4096), 4096);
  LogWriter writer(4);
  const std::string filler(999, 'x');
  constexpr int kLines = 200;
  // Nobody reads while these are written; a Write that waited for the reader would hang here.
  for (int i = 0; i < kLines; ++i)
    writer.Write(pipe.WriteFd(), fmt::format("{:03} {}\n", i, filler));

  const std::string notice_end =
      fmt::format(": descriptor {} was not being read\n", pipe.WriteFd());
  const std::vector<std::string> lines = SplitLines(pipe.ReadUntil(notice_end));
  ASSERT_GE(lines.size(), 2u);
  int previous = -1;
  for (std::size_t k = 0; k + 1 < lines.size(); ++k) {
    const int i = std::stoi(lines[k].substr(0, 3));
    EXPECT_GT(i, previous);
    EXPECT_EQ(lines[k], fmt::format("{:03} {}", i, filler));
    previous = i;
  }
  // The notice: a stamp, then the count of the lines that did not come out.
  const std::string& notice = lines.back();
  ASSERT_GE(notice.size(), 20u);
  const std::size_t lost = kLines - (lines.size() - 1);
  EXPECT_GT(lost, 0u);
  EXPECT_EQ(notice.substr(20), fmt::format("Dropped {} log lines: descriptor {} was not being read",
                                           lost, pipe.WriteFd()));

  // Once drained, lines come out again, after the notice.
  writer.Write(pipe.WriteFd(), "after\n");
  EXPECT_TRUE(pipe.ReadUntil("after\n").ends_with(notice + "\nafter\n"));
}

TEST(LogWriterTest, AReaderThatHasGoneCostsOnlyTheLines) {
  std::signal(SIGPIPE, SIG_IGN);  // as the server does; a write then fails with EPIPE
  Pipe pipe;
  LogWriter writer(4);
  pipe.CloseRead();
  for (int i = 0; i < 100; ++i) writer.Write(pipe.WriteFd(), fmt::format("line {}\n", i));
  EXPECT_TRUE(writer.Flush(std::chrono::seconds(30)));

  Pipe other;
  writer.Write(other.WriteFd(), "still writing\n");
  EXPECT_EQ(other.ReadUntil("\n"), "still writing\n");
}

}  // namespace
}  // namespace quorvane
