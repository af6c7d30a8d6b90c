// Start-up: the sequence from reading the configuration to serving RADIUS requests.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "app/challenges.h"
#include "base/error.h"

namespace quorvane::app {

// Runs start-up with the configuration file at `config_path` and then serves until the
// RADIUS service stops. Returns only with the error that ended it. Challenges expire by
// `challenge_clock`.
std::expected<void, Error> Run(const std::string& config_path,
                               ChallengeClock challenge_clock = std::chrono::steady_clock::now);

}  // namespace quorvane::app
