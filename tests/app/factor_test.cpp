// Append mode's reading of a User-Password: where the password ends and which factor follows.
#include "app/factor.h"

#include <string>

#include <gtest/gtest.h>

namespace quorvane::app {
namespace {

using duo::Factor;

struct SplitCase {
  const char* text;
  char delimiter;
  const char* password;
  Factor factor;
  const char* passcode;
  int device;
  bool named;
};

TEST(SplitFactorTest, TheLastDelimiterEndsThePasswordOnlyBeforeAFactor) {
  const std::string otp = "cccjgjgkhcbbirdrfdnlnghhfgrtnnlgedjlftrbdeut";  // 44 modhex letters
  const std::string long_password(120, 'p');
  const SplitCase cases[] = {
      {"secret", ',', "secret", Factor::kPush, "", 0, false},
      {"secret,push", ',', "secret", Factor::kPush, "", 0, true},
      {"secret,PUSH", ',', "secret", Factor::kPush, "", 0, true},
      {"secret,Phone", ',', "secret", Factor::kPhone, "", 0, true},
      {"secret,sms", ',', "secret", Factor::kSms, "", 0, true},
      {"secret,push2", ',', "secret", Factor::kPush, "", 2, true},
      {"secret,sms9", ',', "secret", Factor::kSms, "", 9, true},
      {"secret,push0", ',', "secret,push0", Factor::kPush, "", 0, false},
      {"secret,push10", ',', "secret,push10", Factor::kPush, "", 0, false},
      {"secret,123456", ',', "secret", Factor::kPasscode, "123456", 0, true},
      {"secret,1234567890", ',', "secret", Factor::kPasscode, "1234567890", 0, true},
      // Not a passcode: the whole text is the password, and the factor a push.
      {"secret,12345", ',', "secret,12345", Factor::kPush, "", 0, false},
      {"secret,12345678901", ',', "secret,12345678901", Factor::kPush, "", 0, false},
      {"secret,", ',', "secret,", Factor::kPush, "", 0, false},
      {"secret,pushy", ',', "secret,pushy", Factor::kPush, "", 0, false},
      // The last delimiter counts, so one inside the passcode leaves no passcode after it.
      {"secret,123,456", ',', "secret,123,456", Factor::kPush, "", 0, false},
      {"a,b,c,654321", ',', "a,b,c", Factor::kPasscode, "654321", 0, true},
      {",push", ',', "", Factor::kPush, "", 0, true},
      {"secret|push", '|', "secret", Factor::kPush, "", 0, true},
      {"secret,push", '|', "secret,push", Factor::kPush, "", 0, false},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.text);
    const FactorChoice choice = SplitFactor(c.text, c.delimiter);
    EXPECT_EQ(choice.password, c.password);
    EXPECT_EQ(choice.factor, c.factor);
    EXPECT_EQ(choice.passcode, c.passcode);
    EXPECT_EQ(choice.device, c.device);
    EXPECT_EQ(choice.named, c.named);
  }
  const FactorChoice yubikey = SplitFactor("secret," + otp, ',');
  EXPECT_EQ(yubikey.factor, Factor::kPasscode);
  EXPECT_EQ(yubikey.passcode, otp);
  EXPECT_FALSE(SplitFactor("secret," + otp.substr(1), ',').named);
  EXPECT_FALSE(SplitFactor("secret," + otp.substr(1) + "a", ',').named);  // 'a' is no modhex
  // 128 octets, the most a User-Password holds, with its suffix.
  const FactorChoice full = SplitFactor(long_password + ",1234567", ',');
  EXPECT_EQ(full.password, long_password);
  EXPECT_EQ(full.passcode, "1234567");
}

}  // namespace
}  // namespace quorvane::app
