#include "base/log.h"

#include <string>
#include <vector>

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
  ASSERT_TRUE(text.ends_with('\n')) << text;
  EXPECT_EQ(testing::StripStamps(text), (std::vector<std::string>{
                                            " [Request-1700000000123]Handling new request",
                                            " [Request-1700000000123]already ends",
                                            " [Request-1700000000123]",
                                        }))
      << text;
}

TEST(LogTest, RequestLogPrefixHasTwoBlanksAfterTheTime) {
  EXPECT_EQ(RequestLog(42).Prefix(), " [Request-42]");
  EXPECT_EQ(RequestLog(-7).Prefix(), " [Request--7]");
}

TEST(LogTest, MultiLineTextGetsOneStamp) {
  CapturedLog log;
  log.Log().Print("warnings:\ncan't store data at section \"Foo\"\n");
  const std::string text = log.Text();
  ASSERT_TRUE(testing::HasStamp(text)) << text;
  EXPECT_EQ(text.substr(20), "warnings:\ncan't store data at section \"Foo\"\n");
}

}  // namespace
}  // namespace quorvane
