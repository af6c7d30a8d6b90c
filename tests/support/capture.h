// A log whose lines a test can read back: a Logger on an anonymous in-memory file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace quorvane::testing {

class CapturedLog {
 public:
  explicit CapturedLog(std::string prefix = "");
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  const Logger& Log() const { return logger_; }
  // Everything written so far, stamps included.
  std::string Text() const;
  // The lines written so far, each without its stamp and line break.
  std::vector<std::string> Lines() const;

 private:
  int fd_;
  Logger logger_;
};

// An anonymous in-memory file to hand out as a descriptor (as standard output, say) and read
// back.
class CapturedFile {
 public:
  CapturedFile();
  ~CapturedFile();
  CapturedFile(const CapturedFile&) = delete;
  CapturedFile& operator=(const CapturedFile&) = delete;

  int Fd() const { return fd_; }
  // Everything written so far.
  std::string Text() const;

 private:
  int fd_;
};

// Whether `line` starts with a "YYYY/MM/DD hh:mm:ss " stamp.
bool HasStamp(std::string_view line);
// Removes a leading "YYYY/MM/DD hh:mm:ss " stamp; fails the test when a line lacks it.
std::string StripStamp(const std::string& line);
// Splits text into lines and strips each stamp (a text without a final break is one line more).
std::vector<std::string> StripStamps(const std::string& text);

}  // namespace quorvane::testing
