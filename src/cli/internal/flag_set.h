// Reading options from the front of an argument list: "-name value" or "-name=value" with one
// dash or two, a switch set by its name alone or by "-name=<truth>", and the fixed messages of
// the usage errors. Only the cli layer includes this header.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/app.h"

namespace quorvane::cli::internal {

// One option while reading: its definition, its value so far and which of its names were
// given. `option` must outlive the slot.
struct Slot {
  const Option* option;
  std::string text;  // text options
  bool on = false;   // switches
  bool given_name = false;
  bool given_alias = false;
};

struct Reading {
  std::vector<std::string> rest;     // the plain arguments
  std::optional<std::string> error;  // why reading stopped early; slots keep what came before
};

// Reads options into `slots` until the first plain argument, a lone dash or "--" (dropped).
Reading ReadOptions(std::span<Slot> slots, std::span<const std::string> args);

}  // namespace quorvane::cli::internal
