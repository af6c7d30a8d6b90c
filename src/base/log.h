// The two logs. Every line starts with a local-time stamp "YYYY/MM/DD hh:mm:ss ", then the
// logger's prefix, then the message, and gets a line break unless the message ends with one.
// The process's LogWriter writes the lines in batches of whole lines (see log_writer.h: a
// serving thread writes its own before it next waits and before a reply, other lines come out
// from the writer's thread a few milliseconds after they were logged), so lines of concurrent
// writers interleave but are never split, and a reader that stops reading never blocks the
// thread that logs. Loggers are small values, safe to use from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "base/error.h"

namespace quorvane {
namespace log_internal {

// A text that is formatted with its control characters and ill-formed bytes escaped.
struct Escaped {
  std::string_view text;
};

template <class T>
decltype(auto) Escape(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Escaped{std::string_view(value)};
  } else if constexpr (std::is_same_v<T, Error>) {
    return Escaped{value.Text()};
  } else if constexpr (std::is_same_v<T, char>) {
    return Escaped{std::string_view(&value, 1)};
  } else {
    return (value);
  }
}

}  // namespace log_internal

class Logger {
 public:
  Logger(int fd, std::string prefix) : fd_(fd), prefix_(std::move(prefix)) {}

  // Writes `message` as it is: a text of the system's own. Values from outside go through
  // Printf, which escapes them.
  void Print(std::string_view message) const;

  // The format is ours; every text among the arguments (strings, characters, Errors) comes
  // from outside as far as the log knows, so its control characters and ill-formed bytes are
  // escaped (EscapeControls) and no value can break the line or forge another.
  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) const {
    PrintEscaped(fmt::string_view(format), log_internal::Escape(args)...);
  }

  const std::string& Prefix() const { return prefix_; }
  int Fd() const { return fd_; }

 private:
  template <class... Values>
  void PrintEscaped(fmt::string_view format, const Values&... values) const {
    Print(fmt::vformat(format, fmt::make_format_args(values...)));
  }

  int fd_;
  std::string prefix_;
};

// The process log: standard error, no prefix.
const Logger& ProcessLog();

// A request's log: standard output, prefix " [Request-<number>]".
Logger RequestLog(std::int64_t number, int fd = 1);

// "YYYY/MM/DD hh:mm:ss " for the current local time.
std::string Stamp();

// Writes `text` as a process-log line after every line logged before, and ends the process
// with exit status 1. The text is escaped as Printf escapes its arguments (it holds values from
// outside: a path, a server's message, an environment variable), except for the line break
// that ends it and a line break before a line that starts with an ASCII letter: a text of
// several lines (the configuration reader's warnings) keeps its lines, and none of them can
// pass for a log line, which starts with the digits of its stamp.
// The line is written even when no memory is left (as a fixed text, then), and the process
// ends at once, from any thread, without running the destructors of static objects.
[[noreturn]] void Fatal(std::string_view text);

// Runs `body`; when it throws, ends the process with Fatal("WHAT failed: REASON"). For the
// body of a thread of the process's own, which would otherwise end it with abort().
void FatalOnThrow(std::string_view what, const std::function<void()>& body) noexcept;

// Writes all of `data` to `fd` with as few write(2) calls as the kernel allows, continuing a
// short write where it stopped; retries on EINTR and waits out EAGAIN. On any other failure
// (EPIPE from a reader that has gone, say) the rest of `data` is lost: a log that cannot be
// written has nobody to tell.
void WriteAll(int fd, std::string_view data);

}  // namespace quorvane

template <>
struct fmt::formatter<quorvane::log_internal::Escaped> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const quorvane::log_internal::Escaped& e,
                                       fmt::format_context& ctx) const;
};
