// The program's command line: options, help, version and the help command, then Run.
#pragma once

#include <chrono>

#include "app/challenges.h"

namespace quorvane::app {

// Handles the command line and returns the process's exit status. Challenges expire by
// `challenge_clock`.
int Main(int argc, char** argv, ChallengeClock challenge_clock = std::chrono::steady_clock::now);

}  // namespace quorvane::app
