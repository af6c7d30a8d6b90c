// A command-line application: options written with one or two dashes ("-name value" or
// "-name=value"), a help switch, a version switch and a help command.
// Parse writes the help, the version line and the usage errors itself and tells the caller
// what is left to do. It touches nothing but the two given descriptors; safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace quorvane::cli {

struct Option {
  enum class Kind { kText, kSwitch };
  std::string name;   // the long name
  std::string alias;  // empty for none
  Kind kind = Kind::kText;
  std::string usage;
  std::string default_value = {};  // text options; a switch is off unless given
  std::string env = {};            // text options: a variable that, when set, replaces the default
};

struct Command {
  std::string name;
  std::string alias;
  std::string usage;
  std::string args_usage;
};

struct App {
  std::string name;
  std::string usage;       // the line after the name
  std::string usage_text;  // the USAGE section
  std::string version;
  std::vector<Option> options;  // listed in this order, before the two switches
  Option help_switch;
  Option version_switch;
  Command help_command;
};

// What is left after a successful reading: each option's value by long name, and the plain
// arguments.
struct Values {
  std::map<std::string, std::string, std::less<>> texts;
  std::map<std::string, bool, std::less<>> switches;
  std::vector<std::string> args;
};

// Parse has written all there was to write; the process ends with this status.
struct Exit {
  int status;
};

// Values: run the action with them. Exit: nothing more to do. Error: a usage error, already
// explained on the output with the help text; its text is for the caller's fatal line.
using Outcome = std::variant<Values, Exit, Error>;

// Looks up an environment variable: nullopt when it is unset, a value (perhaps empty) when set.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> ProcessEnvironment(const std::string& name);

struct Output {
  int out = 1;  // help, version line, usage errors
  int err = 2;  // the help command's unknown topic
};

// `args` is the whole argument vector, the program's name first.
Outcome Parse(const App& app, std::span<const std::string> args, const Environment& env,
              Output output = {});

}  // namespace quorvane::cli
