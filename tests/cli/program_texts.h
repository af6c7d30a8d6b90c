// What the program's command line writes, as its users read it. Shared by the parser's tests
// (with an App made like the program's) and the tests of the binary.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::testing {

inline constexpr std::string_view kHelpBeforeConfig =
    "NAME:\n"
    "   Quorvane - Provide a valid config file and server will take care of the rest\n"
    "\n"
    "USAGE:\n"
    "   https://quorvane.example.org/docs\n"
    "\n"
    "VERSION:\n"
    "   v0.0.2\n"
    "\n"
    "COMMANDS:\n"
    "   help, h  Shows a list of commands or help for one command\n"
    "\n"
    "GLOBAL OPTIONS:\n";

inline constexpr std::string_view kConfigLineDefault =
    "   --config value, -c value  Path to the config file (default: \"./config.gcfg\") "
    "[$RADIUS_SERVER_CONFIG_PATH]\n";

inline constexpr std::string_view kHelpAfterConfig =
    "   --help, -h                show help (default: false)\n"
    "   --version, -v             print the version (default: false)\n";

inline constexpr std::string_view kVersionLine = "Quorvane version v0.0.2\n";

// The help text with the `config` line as given.
inline std::string HelpText(std::string_view config_line = kConfigLineDefault) {
  std::string text(kHelpBeforeConfig);
  text += config_line;
  text += kHelpAfterConfig;
  return text;
}

// The help command's own help, for a program called as `help_name`.
inline std::string HelpCommandHelpText(std::string_view help_name) {
  std::string name(help_name);
  return "NAME:\n"
         "   " +
         name +
         " help - Shows a list of commands or help for one command\n"
         "\n"
         "USAGE:\n"
         "   " +
         name +
         " help [command options] [command]\n"
         "\n"
         "OPTIONS:\n"
         "   --help, -h  show help (default: false)\n"
         "   \n";
}

}  // namespace quorvane::testing
