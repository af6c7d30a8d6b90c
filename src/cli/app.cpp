/*
 * Turns an argument vector into values to run with, an exit status or a usage error. Parse copies
 * the app with the environment's defaults filled in, makes one slot for each option and lets
 * ReadOptions fill them. It then tests the outcomes in a fixed order, so a clash of forms comes
 * before a reading error, and help before version. The slots point into the copied app, which must
 * therefore live as long as they do.
 */
#include "cli/app.h"

#include <cstdlib>

#include "base/log.h"
#include "cli/internal/flag_set.h"
#include "cli/internal/help.h"

namespace quorvane::cli {
namespace {

using internal::Slot;

// The app as this run sees it: a set variable replaces a text option's default.
App WithEnvironment(const App& app, const Environment& env) {
  App seen = app;
  for (Option& option : seen.options) {
    if (option.kind != Option::Kind::kText || option.env.empty()) continue;
    // A variable set to an empty text counts as set and clears the default. The help text shows
    // the replaced default too.
    if (std::optional<std::string> value = env(option.env)) option.default_value = *value;
  }
  return seen;
}

bool Names(const Command& command, const std::string& word) {
  return word == command.name || (!command.alias.empty() && word == command.alias);
}

}  // namespace

std::optional<std::string> ProcessEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Outcome Parse(const App& given, std::span<const std::string> args, const Environment& env,
              Output output) {
  const App app = WithEnvironment(given, env);
  std::vector<Slot> slots;
  for (const Option& option : app.options) slots.push_back({&option, option.default_value});
  slots.push_back({&app.help_switch, ""});
  slots.push_back({&app.version_switch, ""});
  // Taken only after the last push_back, since growth of the vector would invalidate the
  // references.
  Slot& help = slots[slots.size() - 2];
  Slot& version = slots.back();

  std::string_view program = args.empty() ? std::string_view() : std::string_view(args.front());
  internal::Reading reading = internal::ReadOptions(slots, args.empty() ? args : args.subspan(1));

  // Checked on what was read even when reading failed later, and before that failure.
  for (const Slot& slot : slots) {
    // Only the name together with its alias clashes; the same form given twice passes, and the
    // later value wins.
    if (!slot.given_name || !slot.given_alias) continue;
    std::string message =
        "Cannot use two forms of the same flag: " + slot.option->alias + " " + slot.option->name;
    WriteAll(output.out, message + "\n" + internal::HelpText(app));
    return Error(std::move(message));
  }
  if (reading.error) {
    WriteAll(output.out, "Incorrect Usage. " + *reading.error + "\n\n" + internal::HelpText(app));
    return Error(std::move(*reading.error));
  }
  if (help.on) {
    WriteAll(output.out, internal::HelpText(app));
    return Exit{0};
  }
  if (version.on) {
    WriteAll(output.out, internal::VersionLine(app));
    return Exit{0};
  }
  const std::vector<std::string>& rest = reading.rest;
  // The help command counts only as the first plain argument; after any other word it is passed on
  // in Values.
  if (!rest.empty() && Names(app.help_command, rest[0])) {
    if (rest.size() == 1) {
      WriteAll(output.out, internal::HelpText(app));
      return Exit{0};
    }
    if (Names(app.help_command, rest[1])) {
      WriteAll(output.out, internal::HelpCommandHelpText(app, internal::BaseName(program)));
      return Exit{0};
    }
    WriteAll(output.err, "No help topic for '" + rest[1] + "'\n");
    return Exit{3};
  }

  Values values;
  // Options that were not given are stored too, with their default text or false.
  for (const Slot& slot : slots) {
    if (slot.option->kind == Option::Kind::kText) {
      values.texts.emplace(slot.option->name, slot.text);
    } else {
      values.switches.emplace(slot.option->name, slot.on);
    }
  }
  values.args = std::move(reading.rest);
  return values;
}

}  // namespace quorvane::cli
