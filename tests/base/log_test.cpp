#include "base/log.h"

#include <regex>

#include <gtest/gtest.h>

#include "support/capture.h"
#include "support/process.h"

namespace quorvane {
namespace {

using testing::CapturedLog;

TEST(LogTest, LineIsStampPrefixMessageAndOneBreak) {
  CapturedLog log(" [Request-1700000000123]");
  log.Log().Print("Handling new request");
  log.Log().Print("already ends\n");
  log.Log().Print("");
  const std::string text = log.Text();
  const std::regex shape(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}  \[Request-1700000000123\]Handling new request\n)"
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}  \[Request-1700000000123\]already ends\n)"
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}  \[Request-1700000000123\]\n)");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

TEST(LogTest, RequestLogPrefixHasTwoBlanksAfterTheTime) {
  EXPECT_EQ(RequestLog(42).Prefix(), " [Request-42]");
  EXPECT_EQ(RequestLog(-7).Prefix(), " [Request--7]");
}

TEST(LogTest, MultiLineTextGetsOneStamp) {
  CapturedLog log;
  log.Log().Print("warnings:\ncan't store data at section \"Foo\"\n");
  const std::regex shape(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} warnings:\ncan't store data at section "Foo"\n)");
  EXPECT_TRUE(std::regex_match(log.Text(), shape)) << log.Text();
}

}  // namespace
}  // namespace quorvane
