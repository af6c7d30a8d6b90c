#include "base/log_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
  // Whether something waits to be read, now.
  bool Readable() {
    pollfd p{.fd = read_, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // What waits to be read now, without waiting for more.
  std::string ReadNow() {
    std::string now;
    while (Readable()) {
      char buf[65536];
      const ssize_t n = ::read(read_, buf, sizeof buf);
      if (n <= 0) break;
      now.append(buf, static_cast<std::size_t>(n));
    }
    text_ += now;
    return now;
  }
  // Reads exactly `size` bytes, however they come.
  std::string ReadExactly(std::size_t size) {
    std::string got;
    while (got.size() < size) {
      pollfd p{.fd = read_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 30000) != 1) break;
      char buf[65536];
      const ssize_t n = ::read(read_, buf, std::min(sizeof buf, size - got.size()));
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    text_ += got;
    return got;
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

// Writes '-' to the pipe `fd` until it is full; returns how many.
std::size_t FillPipe(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::string block(512, '-');
  std::size_t filled = 0;
  for (;;) {  // ends at EAGAIN, when the pipe (of a few KiB) is full
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::fcntl(fd, F_SETFL, flags);
  return filled;
}

// The text of line `i` of thread `t`: lengths vary, and every 500th line is longer than one
// batch of the writer, so that it must go out alone and still whole.
std::string NumberedLine(int t, int i) {
  const std::size_t filler = i % 500 == 499 ? 70000 : static_cast<std::size_t>(i % 97);
  return fmt::format("thread {} line {} {}\n", t, i,
                     std::string(filler, static_cast<char>('a' + t)));
}

// Checks that `text` holds, for each of `threads` threads, exactly the lines `first`,
// `first + step`, ... below `end` (NumberedLine), each whole and in its thread's order.
void ExpectNumberedLines(const std::string& text, int threads, int first, int step, int end) {
  std::vector<int> next(threads, first);
  for (const std::string& line : SplitLines(text)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line.substr(0, 80);
    ASSERT_GE(t, 0);
    ASSERT_LT(t, threads);
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ASSERT_EQ(line + "\n", NumberedLine(t, i));
    next[t] = i + step;
  }
  for (int t = 0; t < threads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_GE(next[t], end);
    EXPECT_LT(next[t], end + step);
  }
}

// Lines of many threads for two descriptors at once: the writer joins lines for one descriptor
// into one write, and no line may land on the other descriptor, be split, or lose its place.
TEST(LogWriterTest, BatchesForSeveralDescriptorsKeepEveryLineWholeAndInItsPlace) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 3000;
  Pipe pipe;
  const int file = ::memfd_create("log-writer-test", MFD_CLOEXEC);
  ASSERT_GE(file, 0);
  std::thread reader;
  std::string piped;
  {
    LogWriter writer(kThreads * kLinesEach);  // room for all, so that nothing can be dropped
    reader = std::thread([&] { piped = pipe.ReadAll(); });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, &pipe, file, t] {
        for (int i = 0; i < kLinesEach; ++i) {
          writer.Write(i % 2 == 0 ? pipe.WriteFd() : file, NumberedLine(t, i));
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(writer.Flush(std::chrono::seconds(30)));
  }
  pipe.CloseWrite();
  reader.join();
  std::string filed;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(file, buf, sizeof buf, at);
    if (n <= 0) break;
    filed.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  ::close(file);
  {
    SCOPED_TRACE("the pipe");
    ExpectNumberedLines(piped, kThreads, 0, 2, kLinesEach);
  }
  {
    SCOPED_TRACE("the file");
    ExpectNumberedLines(filed, kThreads, 1, 2, kLinesEach);
  }
}

// A descriptor that another process made non-blocking takes part of a batch and then says
// "try again": the writer goes on from where the write stopped, so the lines come out whole
// and in order; with a small queue the lines that found it full are counted and told.
TEST(LogWriterTest, AShortWriteGoesOnWhereItStopped) {
  struct Case {
    const char* what;
    std::size_t capacity;
  };
  constexpr int kLines = 300;
  for (const Case& c : {Case{"room for every line", kLines}, Case{"a queue of four", 4}}) {
    SCOPED_TRACE(c.what);
    Pipe pipe;
    ASSERT_GE(::fcntl(pipe.WriteFd(), F_SETPIPE_SZ, 4096), 4096);
    ASSERT_EQ(::fcntl(pipe.WriteFd(), F_SETFL, O_NONBLOCK), 0);
    std::string text;
    std::thread reader;
    {
      LogWriter writer(c.capacity);
      // Nobody reads yet: the pipe fills in the middle of a line.
      for (int i = 0; i < kLines; ++i) {
        writer.Write(pipe.WriteFd(), fmt::format("{:03} {}\n", i, std::string(999, 'x')));
      }
      reader = std::thread([&] { text = pipe.ReadAll(); });
    }  // the writer writes what is queued, and the notice, before it ends
    const std::string notice_end =
        fmt::format(": descriptor {} was not being read", pipe.WriteFd());
    pipe.CloseWrite();
    reader.join();

    std::size_t written = 0;
    std::size_t lost = 0;
    int previous = -1;
    for (const std::string& line : SplitLines(text)) {
      if (line.ends_with(notice_end)) {
        ASSERT_GE(line.size(), 20u);
        std::size_t n = 0;
        ASSERT_EQ(std::sscanf(line.c_str() + 20, "Dropped %zu log line", &n), 1) << line;
        EXPECT_EQ(line.substr(20),
                  fmt::format("Dropped {} log line{}{}", n, n == 1 ? "" : "s", notice_end));
        lost += n;
        continue;
      }
      ASSERT_GE(line.size(), 3u) << line;
      const int i = std::stoi(line.substr(0, 3));
      EXPECT_GT(i, previous);
      EXPECT_EQ(line, fmt::format("{:03} {}", i, std::string(999, 'x')));
      previous = i;
      ++written;
    }
    EXPECT_EQ(written + lost, static_cast<std::size_t>(kLines));
    if (c.capacity >= kLines) {
      EXPECT_EQ(lost, 0u);
    } else {
      EXPECT_GT(lost, 0u);
    }
  }
}

TEST(LogWriterTest, AStalledReaderLosesLinesNotTheWritersTime) {
  Pipe pipe;
  ASSERT_GE(::fcntl(pipe.WriteFd(), F_SETPIPE_SZ, 4096), 4096);
  // The reader has stopped: its pipe is full before the first line, so that the writer thread
  // cannot take a line out of the queue and write it before the test reads.
  const std::size_t stuck = FillPipe(pipe.WriteFd());
  LogWriter writer(4);
  const std::string filler(999, 'x');
  constexpr int kLines = 200;
  // Nobody reads while these are written; a Write that waited for the reader would hang here.
  for (int i = 0; i < kLines; ++i)
    writer.Write(pipe.WriteFd(), fmt::format("{:03} {}\n", i, filler));

  const std::string notice_end =
      fmt::format(": descriptor {} was not being read\n", pipe.WriteFd());
  const std::string text = pipe.ReadUntil(notice_end);
  ASSERT_EQ(text.substr(0, stuck), std::string(stuck, '-'));
  const std::vector<std::string> lines = SplitLines(text.substr(stuck));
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

// An event loop's thread gathers its lines; when it flushes, they are in the descriptor before
// the call returns, and a reader that does not read sends them through the queue instead.
TEST(LogWriterTest, AGatheringThreadWritesItsLinesWhenItFlushes) {
  Pipe pipe;
  ASSERT_GE(::fcntl(pipe.WriteFd(), F_SETPIPE_SZ, 4096), 4096);
  LogWriter writer(4);
  std::thread loop([&] {
    int scheduled = 0;
    writer.GatherOnThisThread([&] { ++scheduled; });
    for (int i = 0; i < 3; ++i) writer.Write(pipe.WriteFd(), fmt::format("gathered {}\n", i));
    EXPECT_EQ(scheduled, 1) << "one flush asked for per gathering";
    EXPECT_FALSE(pipe.Readable()) << "a gathered line went out before the flush";
    writer.FlushGathered();
    EXPECT_EQ(pipe.ReadNow(), "gathered 0\ngathered 1\ngathered 2\n");

    // The reader has stopped: the flush must not wait for it.
    const std::size_t stuck = FillPipe(pipe.WriteFd());
    for (int i = 0; i < 3; ++i) writer.Write(pipe.WriteFd(), fmt::format("queued {}\n", i));
    EXPECT_EQ(scheduled, 2);
    writer.FlushGathered();
    EXPECT_EQ(pipe.ReadUntil("queued 2\n"), "gathered 0\ngathered 1\ngathered 2\n" +
                                                 std::string(stuck, '-') +
                                                 "queued 0\nqueued 1\nqueued 2\n");
    writer.StopGathering();
  });
  loop.join();
  // A thread that no longer gathers queues its lines again.
  writer.Write(pipe.WriteFd(), "after\n");
  EXPECT_TRUE(pipe.ReadUntil("after\n").ends_with("queued 2\nafter\n"));
}

// A reply follows its request's lines: when a gathering thread's flush returns, its lines are
// in the file, although other event loops flush at the same moment and a thread that does not
// gather keeps the writer thread writing queued lines.
TEST(LogWriterTest, AFlushWritesItsLinesThoughOthersWriteAndQueue) {
  constexpr int kLoops = 4;
  constexpr int kFlushes = 2000;
  const int file = ::memfd_create("log-writer-test", MFD_CLOEXEC);
  ASSERT_GE(file, 0);
  // Closed after the writer has ended, which writes until then.
  const struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{file};
  LogWriter writer(1 << 16);
  std::atomic<int> loops_left{kLoops};
  std::thread queuing([&] {
    for (int i = 0; loops_left.load() != 0; ++i) {
      writer.Write(file, fmt::format("queued line {}\n", i));
      if (i % 16 == 0) std::this_thread::yield();
    }
  });
  std::vector<std::thread> loops;
  std::vector<int> missing(kLoops, 0);
  for (int t = 0; t < kLoops; ++t) {
    loops.emplace_back([&, t] {
      writer.GatherOnThisThread([] {});
      for (int i = 0; i < kFlushes; ++i) {
        struct stat before;
        ASSERT_EQ(::fstat(file, &before), 0);
        const std::string lines = fmt::format("loop {} request {}\nloop {} reply {}\n", t, i, t, i);
        writer.Write(file, fmt::format("loop {} request {}\n", t, i));
        writer.Write(file, fmt::format("loop {} reply {}\n", t, i));
        writer.FlushGathered();
        std::string after;
        char buf[65536];
        for (off_t at = before.st_size;;) {
          const ssize_t n = ::pread(file, buf, sizeof buf, at);
          if (n <= 0) break;
          after.append(buf, static_cast<std::size_t>(n));
          at += n;
        }
        if (after.find(lines) == std::string::npos) ++missing[t];
      }
      writer.StopGathering();
      loops_left.fetch_sub(1);
    });
  }
  for (std::thread& t : loops) t.join();
  queuing.join();
  EXPECT_EQ(missing, std::vector<int>(kLoops, 0)) << "flushes whose lines were not yet written";
  EXPECT_EQ(writer.LateLines(), 0u);
}

// A flush that finds its reader stalled queues its lines, counts them and returns. Once the
// reader reads again, the next flush waits for the writer thread to write those lines, and
// writes its own after them before it returns.
TEST(LogWriterTest, AFlushAfterAStallWritesTheQueuedLinesFirst) {
  Pipe pipe;
  LogWriter writer(64);
  std::thread loop([&] {
    writer.GatherOnThisThread([] {});
    const std::size_t stuck = FillPipe(pipe.WriteFd());
    writer.Write(pipe.WriteFd(), "queued 0\nqueued 1\n");
    writer.FlushGathered();  // a flush that waited for the reader would hang here
    EXPECT_EQ(writer.LateLines(), 2u);

    EXPECT_EQ(pipe.ReadExactly(stuck), std::string(stuck, '-'));
    writer.Write(pipe.WriteFd(), "direct 2\n");
    writer.FlushGathered();
    EXPECT_EQ(pipe.ReadNow(), "queued 0\nqueued 1\ndirect 2\n");
    EXPECT_EQ(writer.LateLines(), 2u);
    writer.StopGathering();
  });
  loop.join();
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
