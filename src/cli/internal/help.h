// The texts an App writes: its help, the help command's own help and the version line. Only
// the cli layer includes this header.
#pragma once

#include <string>
#include <string_view>

#include "cli/app.h"

namespace quorvane::cli::internal {

// Lists options with their current default_value.
std::string HelpText(const App& app);
// `help_name` is how the program was called, the last element of its path.
std::string HelpCommandHelpText(const App& app, std::string_view help_name);
std::string VersionLine(const App& app);

// The last element of a path, trailing slashes dropped: "." for an empty path, "/" for one of
// slashes only.
std::string_view BaseName(std::string_view path);

}  // namespace quorvane::cli::internal
