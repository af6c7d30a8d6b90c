// The server built for the tests that talk to the fake Duo service. Beside the test CA it
// links, it differs from the server in one thing: its challenges expire by a clock that runs
// ahead of the steady clock by the whole seconds written in the file that the environment's
// QUORVANE_TEST_CLOCK_AHEAD names, read at every look (no file, or no number in it: none
// ahead). So a test lets a challenge's life pass without waiting it out.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/command_line.h"

namespace {

std::chrono::steady_clock::time_point AheadNow(const std::string& file) {
  long long seconds = 0;
  std::ifstream in(file);
  if (!(in >> seconds)) seconds = 0;
  return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const char* file = std::getenv("QUORVANE_TEST_CLOCK_AHEAD");
  if (file == nullptr) return quorvane::app::Main(argc, argv);
  return quorvane::app::Main(argc, argv, [path = std::string(file)] { return AheadNow(path); });
}
