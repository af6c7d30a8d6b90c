#include "support/capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

namespace quorvane::testing {

CapturedLog::CapturedLog(std::string prefix)
    : fd_(memfd_create("captured-log", 0)), logger_(fd_, std::move(prefix)) {}

CapturedLog::~CapturedLog() { ::close(fd_); }

namespace {

std::string ReadBack(int fd) {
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

CapturedFile::~CapturedFile() { ::close(fd_); }

std::string CapturedFile::Text() const { return ReadBack(fd_); }

std::vector<std::string> CapturedLog::Lines() const { return StripStamps(Text()); }

std::string StripStamp(const std::string& line) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::smatch m;
  if (!std::regex_search(line, m, stamp)) {
    ADD_FAILURE() << "line without a stamp: " << line;
    return line;
  }
  return line.substr(m.length(0));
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
