#include "support/capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "base/log_writer.h"

namespace quorvane::testing {

CapturedLog::CapturedLog(std::string prefix)
    : fd_(memfd_create("captured-log", 0)), logger_(fd_, std::move(prefix)) {}

// The process's log writer may still hold lines for the descriptor: they go out before it is
// closed, so that no write meets a closed (or reused) descriptor number.
CapturedLog::~CapturedLog() {
  LogWriter::FlushProcess(std::chrono::seconds(30));
  ::close(fd_);
}

namespace {

// The process's log writer writes lines from its own thread a moment after they were logged:
// wait for every line logged so far, then read.
std::string ReadBack(int fd) {
  EXPECT_TRUE(LogWriter::FlushProcess(std::chrono::seconds(30))) << "log lines still queued";
  std::string out;
  char buf[4096];
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

}  // namespace

std::string CapturedLog::Text() const { return ReadBack(fd_); }

CapturedFile::CapturedFile() : fd_(memfd_create("captured-file", 0)) {}

CapturedFile::~CapturedFile() {
  LogWriter::FlushProcess(std::chrono::seconds(30));
  ::close(fd_);
}

std::string CapturedFile::Text() const { return ReadBack(fd_); }

std::vector<std::string> CapturedLog::Lines() const { return StripStamps(Text()); }

bool HasStamp(std::string_view line) {
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

std::string StripStamp(const std::string& line) {
  if (!HasStamp(line)) {
    ADD_FAILURE() << "line without a stamp: " << line;
    return line;
  }
  return line.substr(std::string_view("dddd/dd/dd dd:dd:dd ").size());
}

std::vector<std::string> StripStamps(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(StripStamp(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

}  // namespace quorvane::testing
