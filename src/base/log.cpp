#include "base/log.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "base/log_writer.h"
#include "base/quote.h"

namespace quorvane {

namespace {

// "YYYY/MM/DD hh:mm:ss " for now, made once a second per thread: localtime_r takes a lock
// shared by all threads, and the stamp only changes with the second. A change of the time
// zone shows from the next second on.
std::string_view CurrentStamp() {
  struct Cache {
    std::time_t second = -1;
    std::size_t size = 0;
    char text[32];
  };
  thread_local Cache cache;
  std::timespec now{};
  std::timespec_get(&now, TIME_UTC);
  if (now.tv_sec != cache.second) {
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    cache.size = std::strftime(cache.text, sizeof cache.text, "%Y/%m/%d %H:%M:%S ", &local);
    cache.second = now.tv_sec;
  }
  return std::string_view(cache.text, cache.size);
}

}  // namespace

std::string Stamp() { return std::string(CurrentStamp()); }

// A descriptor that another process made non-blocking says "try again" when its reader lags;
// waiting here keeps the rest of the data whole (the log writer's own thread is the one that
// waits).
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return;  // a log that cannot be written has nobody to tell
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Logger::Print(std::string_view message) const {
  const std::string_view stamp = CurrentStamp();
  std::string line;
  line.reserve(stamp.size() + prefix_.size() + message.size() + 1);
  line += stamp;
  line += prefix_;
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  LogWriter::Process().Write(fd_, std::move(line));
}

const Logger& ProcessLog() {
  static const Logger log(2, "");
  return log;
}

Logger RequestLog(std::int64_t number, int fd) {
  // The process log's prefix is always empty, hence the leading blank.
  return Logger(fd, fmt::format("{} [Request-{}]", ProcessLog().Prefix(), number));
}

void Fatal(std::string_view text) {
  const int fd = ProcessLog().Fd();
  try {
    std::string line = Stamp();
    if (text.ends_with('\n')) text.remove_suffix(1);
    for (;;) {
      const std::size_t end = text.find('\n');
      AppendEscapedControls(line, text.substr(0, end));
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 1);
      const char next = text.empty() ? '\0' : text.front();
      const bool letter = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z');
      line += letter ? "\n" : "\\n";
    }
    line += '\n';
    // Every line logged before must come out first; a reader that has stopped reading gets a
    // few seconds, then the fatal line goes out all the same.
    LogWriter::FlushProcess(std::chrono::seconds(5));
    WriteAll(fd, line);
  } catch (...) {
    // No memory to build the line: a fixed one, with the stamp this thread has at hand.
    WriteAll(fd, CurrentStamp());
    WriteAll(fd, "out of memory while ending the process\n");
  }
  // Not exit(): this may run on any thread while the others serve, and the destructors of
  // static objects would run under them. Every line is written by now.
  std::_Exit(1);
}

void FatalOnThrow(std::string_view what, const std::function<void()>& body) noexcept {
  const char* reason = nullptr;
  try {
    body();
    return;
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
  }
  std::string line;
  try {
    line = reason != nullptr ? fmt::format("{} failed: {}", what, reason)
                             : fmt::format("{} failed", what);
  } catch (...) {
    Fatal(what);  // no memory for the reason
  }
  Fatal(line);
}

}  // namespace quorvane

fmt::format_context::iterator fmt::formatter<quorvane::log_internal::Escaped>::format(
    const quorvane::log_internal::Escaped& e, fmt::format_context& ctx) const {
  if (!quorvane::HasControls(e.text)) return fmt::formatter<std::string_view>::format(e.text, ctx);
  return fmt::formatter<std::string_view>::format(quorvane::EscapeControls(e.text), ctx);
}
