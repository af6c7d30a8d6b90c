/*
 * Splits a typed password into the directory password and a second-factor choice, by plain string
 * matching with no shared state. SplitFactor cuts at the last delimiter and lets ParseFactor judge
 * the tail; a challenge answer goes to ParseFactor directly, which leaves the password field
 * empty.
 */
#include "app/factor.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/ascii.h"

namespace quorvane::app {
namespace {

// True for empty text, so callers check the size first.
bool AllOf(std::string_view text, std::string_view allowed) {
  return std::all_of(text.begin(), text.end(),
                     [&](char c) { return allowed.find(c) != std::string_view::npos; });
}

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kModhex = "cbdefghijklnrtuv";
constexpr std::size_t kYubiKeyOtpSize = 44;

}  // namespace

std::optional<FactorChoice> ParseFactor(std::string_view suffix) {
  FactorChoice choice;
  choice.named = true;
  if (suffix.size() >= 6 && suffix.size() <= 10 && AllOf(suffix, kDigits)) {
    choice.factor = duo::Factor::kPasscode;
    choice.passcode = suffix;
    return choice;
  }
  // Case matters here, unlike in the factor words: an upper-case letter fails the match.
  if (suffix.size() == kYubiKeyOtpSize && AllOf(suffix, kModhex)) {
    choice.factor = duo::Factor::kPasscode;
    choice.passcode = suffix;
    return choice;
  }
  std::string_view word = suffix;
  // "push2" becomes device 2 and "push"; "push0" keeps its digit and so matches no word.
  if (!word.empty() && word.back() >= '1' && word.back() <= '9') {
    choice.device = word.back() - '0';
    word.remove_suffix(1);
  }
  constexpr std::array<duo::Factor, 3> kWords = {duo::Factor::kPush, duo::Factor::kPhone,
                                                 duo::Factor::kSms};
  for (duo::Factor factor : kWords) {
    if (EqualFold(word, duo::FactorName(factor))) {
      choice.factor = factor;
      return choice;
    }
  }
  return std::nullopt;
}

FactorChoice SplitFactor(std::string_view text, char delimiter) {
  const std::size_t at = text.rfind(delimiter);
  // "a,b,push" gives password "a,b"; with "a,b" the tail names nothing, so the whole text stays
  // the password.
  if (at != std::string_view::npos) {
    if (std::optional<FactorChoice> named = ParseFactor(text.substr(at + 1))) {
      named->password = text.substr(0, at);
      return std::move(*named);
    }
  }
  FactorChoice whole;
  whole.password = text;
  return whole;
}

}  // namespace quorvane::app
