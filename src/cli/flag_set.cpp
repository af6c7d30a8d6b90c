/*
 * Walks the argument list from the front and stores each option's value in the caller's slots,
 * until a non-option or an error stops it. A switch takes a value only after "=", while a text
 * option may also consume the next argument.
 */
#include "cli/internal/flag_set.h"

#include <string_view>

#include "base/quote.h"

namespace quorvane::cli::internal {
namespace {

// The spellings of true and of false that a switch's value may take.
std::optional<bool> ParseTruth(std::string_view word) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (word == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (word == no) return false;
  }
  return std::nullopt;
}

// The first matching slot wins, and `by_alias` is written only on a match. An empty alias is
// skipped, so it matches nothing.
Slot* Find(std::span<Slot> slots, std::string_view name, bool& by_alias) {
  for (Slot& slot : slots) {
    if (slot.option->name == name) {
      by_alias = false;
      return &slot;
    }
    if (!slot.option->alias.empty() && slot.option->alias == name) {
      by_alias = true;
      return &slot;
    }
  }
  return nullptr;
}

}  // namespace

Reading ReadOptions(std::span<Slot> slots, std::span<const std::string> args) {
  Reading reading;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Any longer argument with a leading dash is an option here, so "-5" is looked up as the name
    // "5".
    if (arg.size() < 2 || arg[0] != '-') break;  // a plain argument or a lone dash
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {
        ++i;  // "--" ends the options and is dropped
        break;
      }
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // There is at least one character left at this point, so name[0] is in range; "---x" and
    // "--=x" fail here.
    if (name[0] == '-' || name[0] == '=') {
      reading.error = "bad flag syntax: " + arg;
      break;
    }
    std::optional<std::string_view> value;
    // Splits at the first "=": "-name=a=b" gives the value "a=b", and "-name=" gives a value that
    // is present but empty.
    if (std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    bool by_alias = false;
    Slot* slot = Find(slots, name, by_alias);
    if (slot == nullptr) {
      reading.error = "flag provided but not defined: -" + std::string(name);
      break;
    }
    if (slot->option->kind == Option::Kind::kSwitch) {
      // "-name false" turns the switch on and leaves "false" as the first plain argument.
      std::optional<bool> on = value ? ParseTruth(*value) : true;
      if (!on) {
        reading.error = "invalid boolean value " + Quote(*value) + " for -" + std::string(name) +
                        ": parse error";
        break;
      }
      slot->on = *on;
    } else if (value) {
      slot->text = *value;
    } else if (i + 1 < args.size()) {
      // Even "--" or another option's spelling is consumed as the value.
      slot->text = args[++i];  // whatever it is
    } else {
      reading.error = "flag needs an argument: -" + std::string(name);
      break;
    }
    (by_alias ? slot->given_alias : slot->given_name) = true;
  }
  // After an error `rest` stays empty; otherwise `i` stands at the first argument not consumed.
  if (!reading.error)
    reading.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return reading;
}

}  // namespace quorvane::cli::internal
