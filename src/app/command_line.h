// The program's command line: options, help, version and the help command, then Run.
#pragma once

namespace quorvane::app {

// Handles the command line and returns the process's exit status.
int Main(int argc, char** argv);

}  // namespace quorvane::app
