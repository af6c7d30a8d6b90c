#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "base/log_writer.h"
#include "base/quote.h"

namespace quorvane {

std::string Stamp() {
  std::timespec now{};
  std::timespec_get(&now, TIME_UTC);
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a log that cannot be written has nobody to tell
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Logger::Print(std::string_view message) const {
  std::string line = Stamp();
  line.reserve(line.size() + prefix_.size() + message.size() + 1);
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
  std::string line = Stamp();
  line += text;
  if (text.empty() || text.back() != '\n') line += '\n';
  // Every line logged before must come out first; a reader that has stopped reading gets a
  // few seconds, then the fatal line goes out all the same.
  LogWriter::FlushProcess(std::chrono::seconds(5));
  WriteAll(ProcessLog().Fd(), line);
  std::exit(1);
}

}  // namespace quorvane

fmt::format_context::iterator fmt::formatter<quorvane::log_internal::Escaped>::format(
    const quorvane::log_internal::Escaped& e, fmt::format_context& ctx) const {
  if (!quorvane::HasControls(e.text)) return fmt::formatter<std::string_view>::format(e.text, ctx);
  return fmt::formatter<std::string_view>::format(quorvane::EscapeControls(e.text), ctx);
}
