#include "app/command_line.h"

#include <csignal>
#include <exception>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/run.h"
#include "app/version.h"
#include "base/log.h"
#include "cli/app.h"

namespace quorvane::app {
namespace {

cli::App CommandLine() {
  using Kind = cli::Option::Kind;
  return cli::App{
      .name = kAppName,
      .usage = "Provide a valid config file and server will take care of the rest",
      .usage_text = kUsageAddress,
      .version = kVersion,
      .options = {{.name = "config",
                   .alias = "c",
                   .kind = Kind::kText,
                   .usage = "Path to the config file",
                   .default_value = "./config.gcfg",
                   .env = "RADIUS_SERVER_CONFIG_PATH"}},
      .help_switch = {.name = "help", .alias = "h", .kind = Kind::kSwitch, .usage = "show help"},
      .version_switch = {.name = "version",
                         .alias = "v",
                         .kind = Kind::kSwitch,
                         .usage = "print the version"},
      .help_command = {.name = "help",
                       .alias = "h",
                       .usage = "Shows a list of commands or help for one command",
                       .args_usage = "[command]"},
  };
}

}  // namespace

int Main(int argc, char** argv, ChallengeClock challenge_clock) {
  // A reader of standard output or standard error that goes away must not end the server: a
  // write then fails with EPIPE and loses its line. This catches no signal; interrupt and
  // termination keep their default action.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
  cli::Outcome outcome = cli::Parse(CommandLine(), args, cli::ProcessEnvironment);
  if (const auto* exit = std::get_if<cli::Exit>(&outcome)) return exit->status;
  if (const auto* error = std::get_if<Error>(&outcome)) Fatal(error->Text());
  std::expected<void, Error> done;
  try {
    done = Run(std::get<cli::Values>(outcome).texts.at("config"), std::move(challenge_clock));
  } catch (const std::exception& e) {
    // What the platform throws (an event loop that gets no descriptor, a thread that cannot
    // be started) ends the process with its line, as any other failure does, not with abort().
    Fatal(e.what());
  }
  if (!done) Fatal(done.error().Text());
  return 0;
}

}  // namespace quorvane::app
