// Start-up: the sequence from reading the configuration to serving RADIUS requests.
#pragma once

#include <expected>
#include <string>

#include "base/error.h"

namespace quorvane::app {

// Runs start-up with the configuration file at `config_path` and then serves until the
// RADIUS service stops. Returns only with the error that ended it.
std::expected<void, Error> Run(const std::string& config_path);

}  // namespace quorvane::app
