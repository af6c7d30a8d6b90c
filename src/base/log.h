// The two logs. Every line starts with a local-time stamp "YYYY/MM/DD hh:mm:ss ", then the
// logger's prefix, then the message, and gets a line break unless the message ends with one.
// A line is written whole with one write(2), so lines of concurrent writers interleave but
// are never split. Loggers are small values, safe to use from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quorvane {

class Logger {
 public:
  Logger(int fd, std::string prefix) : fd_(fd), prefix_(std::move(prefix)) {}

  void Print(std::string_view message) const;

  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) const {
    Print(fmt::format(format, std::forward<Args>(args)...));
  }

  const std::string& Prefix() const { return prefix_; }

 private:
  int fd_;
  std::string prefix_;
};

// The process log: standard error, no prefix.
const Logger& ProcessLog();

// A request's log: standard output, prefix " [Request-<number>]".
Logger RequestLog(std::int64_t number, int fd = 1);

// "YYYY/MM/DD hh:mm:ss " for the current local time.
std::string Stamp();

// Writes `text` as a process-log line and ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view text);

// Writes all of `data` to `fd` with as few write(2) calls as the kernel allows (one, for any
// line of a log); retries on EINTR.
void WriteAll(int fd, std::string_view data);

}  // namespace quorvane
