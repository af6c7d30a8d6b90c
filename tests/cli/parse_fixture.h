// Runs the parser on an App made like the program's, with the output captured.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/app.h"
#include "support/capture.h"

namespace quorvane::cli {

// This is the room in a row, not a count: the longest rows in options_test.cpp use five slots. A
// row of six would have no closing nullptr, which the loops below allow for because they also stop
// at the end of the array.
inline constexpr int kMaxArgs = 6;
// A row's arguments after the program's name; the first nullptr ends them.
using Args = const char* [kMaxArgs];

// The texts set here reappear inside the expected output in program_texts.h, so the two must
// change together. For example, name and version make up "Quorvane version v0.0.2".
inline App QuorvaneLikeApp() {
  using Kind = Option::Kind;
  App app;
  app.name = "Quorvane";
  app.usage = "Provide a valid config file and server will take care of the rest";
  app.usage_text = "https://quorvane.example.org/docs";
  app.version = "v0.0.2";
  // The env name must equal the one that ParseArgs answers for, or the value passed as config_env
  // would never reach the option.
  app.options = {{.name = "config",
                  .alias = "c",
                  .kind = Kind::kText,
                  .usage = "Path to the config file",
                  .default_value = "./config.gcfg",
                  .env = "RADIUS_SERVER_CONFIG_PATH"}};
  app.help_switch = {.name = "help", .alias = "h", .kind = Kind::kSwitch, .usage = "show help"};
  app.version_switch = {
      .name = "version", .alias = "v", .kind = Kind::kSwitch, .usage = "print the version"};
  app.help_command = {.name = "help",
                      .alias = "h",
                      .usage = "Shows a list of commands or help for one command",
                      .args_usage = "[command]"};
  return app;
}

struct Parsed {
  Outcome outcome;
  std::string out;
  std::string err;
};

// `config_env`: the value of RADIUS_SERVER_CONFIG_PATH, nullopt for unset; no other variable
// is set.
inline Parsed ParseArgs(const std::vector<std::string>& args,
                        std::optional<std::string> config_env = std::nullopt) {
  testing::CapturedFile out, err;
  // The function refers to config_env, so it is good only while this call runs.
  Environment env = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "RADIUS_SERVER_CONFIG_PATH") return config_env;
    return std::nullopt;
  };
  Outcome outcome = Parse(QuorvaneLikeApp(), args, env, {.out = out.Fd(), .err = err.Fd()});
  // The captured texts are read after Parse has returned, so they hold what it wrote.
  return {std::move(outcome), out.Text(), err.Text()};
}

// Puts the program's name in front of a row's arguments and hands the result to the overload
// above.
inline Parsed ParseArgs(const Args& args, std::optional<std::string> config_env = std::nullopt,
                        const std::string& program = "/usr/sbin/quorvane") {
  std::vector<std::string> all = {program};
  for (const char* arg : args) {
    // Stops before a null pointer would be made into a string. An empty argument "" is not null
    // and is passed on.
    if (arg == nullptr) break;
    all.emplace_back(arg);
  }
  return ParseArgs(all, std::move(config_env));
}

// "[a][b]" for the arguments a and b.
inline std::string Bracketed(const std::vector<std::string>& args) {
  // The brackets keep empty arguments visible: one empty argument gives "[]", while no arguments
  // give "".
  std::string text;
  for (const std::string& arg : args) text.append("[").append(arg).append("]");
  return text;
}

inline std::string Trace(const Args& args) {
  std::vector<std::string> given;
  for (const char* arg : args) {
    if (arg == nullptr) break;
    given.emplace_back(arg);
  }
  return Bracketed(given);
}

}  // namespace quorvane::cli
