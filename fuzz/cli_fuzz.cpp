// Reads any argument vector (the input split at NUL octets) with the program's own options and
// one more option of each kind: the parser must come to values, an exit or a usage error, and
// every option a reading yields must hold a value.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/app.h"

namespace {

using quorvane::cli::Option;

const quorvane::cli::App& TestApp() {
  static const quorvane::cli::App app{
      .name = "quorvane",
      .usage = "Provide a valid config file and server will take care of the rest",
      .usage_text = "quorvane [global options]",
      .version = "0.0.0-fuzz",
      .options = {{.name = "config",
                   .alias = "c",
                   .kind = Option::Kind::kText,
                   .usage = "Path to the config file",
                   .default_value = "./config.gcfg",
                   .env = "RADIUS_SERVER_CONFIG_PATH"},
                  {.name = "level", .kind = Option::Kind::kText, .usage = "a level"},
                  {.name = "quiet", .alias = "q", .kind = Option::Kind::kSwitch, .usage = "quiet"}},
      .help_switch = {.name = "help",
                      .alias = "h",
                      .kind = Option::Kind::kSwitch,
                      .usage = "show help"},
      .version_switch = {.name = "version",
                         .alias = "v",
                         .kind = Option::Kind::kSwitch,
                         .usage = "print the version"},
      .help_command = {.name = "help",
                       .alias = "h",
                       .usage = "Shows a list of commands",
                       .args_usage = "[command]"},
  };
  return app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first octet's low bit sets the configuration variable to the last argument.
  const bool env_set = !input.empty() && (input.front() & 1) != 0;
  if (!input.empty()) input.remove_prefix(1);
  std::vector<std::string> args{"quorvane"};
  while (!input.empty()) {
    const std::size_t end = input.find('\0');
    args.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  const std::string env_value = args.back();
  auto env = [&](const std::string& name) -> std::optional<std::string> {
    if (env_set && name == "RADIUS_SERVER_CONFIG_PATH") return env_value;
    return std::nullopt;
  };
  const auto outcome = quorvane::cli::Parse(TestApp(), args, env, {null_fd, null_fd});
  if (const auto* values = std::get_if<quorvane::cli::Values>(&outcome)) {
    if (!values->texts.contains("config") || !values->texts.contains("level") ||
        !values->switches.contains("quiet")) {
      std::abort();
    }
  } else if (const auto* error = std::get_if<quorvane::Error>(&outcome)) {
    if (error->Text().empty()) std::abort();
  }
  return 0;
}
