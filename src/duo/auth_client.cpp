/*
 * Maps each Factor to its wire name; a value outside the enumeration gives "push".
 */
#include "duo/auth_client.h"

namespace quorvane::duo {

std::string_view FactorName(Factor factor) {
  switch (factor) {
    case Factor::kPush:
      return "push";
    case Factor::kPasscode:
      return "passcode";
    case Factor::kPhone:
      return "phone";
    case Factor::kSms:
      return "sms";
  }
  return "push";
}

}  // namespace quorvane::duo
