// Append mode: a User-Password that names its second factor after the password, split at its
// last delimiter ("password,push", "password,123456"). Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "duo/auth_client.h"

namespace quorvane::app {

struct FactorChoice {
  std::string password;  // for the directory checks
  duo::Factor factor = duo::Factor::kPush;
  std::string passcode;  // with kPasscode; never logged
  int device = 0;        // 1 to 9: the user's Nth device able to do the factor; 0: "auto"
  bool named = false;    // the text named a factor; else it is all password, and a push
};

// What follows the last `delimiter` names a factor when it is push, phone or sms in any letter
// case, optionally followed by one digit 1 to 9 (the device); a passcode of 6 to 10 digits; or
// a YubiKey OTP of 44 modhex letters (cbdefghijklnrtuv). Anything else, or no delimiter, leaves
// the whole text the password, and the factor a push to any device.
FactorChoice SplitFactor(std::string_view text, char delimiter);

// The factor that `text`, all of it, names in the same words (a challenge's answer); none
// when it names none.
std::optional<FactorChoice> ParseFactor(std::string_view text);

}  // namespace quorvane::app
