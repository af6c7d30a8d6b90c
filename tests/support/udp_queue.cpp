#include "support/udp_queue.h"

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "support/process.h"

namespace quorvane::testing {
namespace {

// How many sockets are bound to `port`, and how many of them hold datagrams.
struct Queues {
  int sockets = 0;
  int holding = 0;
};

Queues QueuesOf(int port) {
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, ":%04X", port);
  Queues queues;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::istringstream lines(ReadFile(table));
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queued;  // queued: "tx_queue:rx_queue", in hex
      fields >> slot >> local >> remote >> state >> queued;
      if (!local.ends_with(suffix)) continue;
      ++queues.sockets;
      const std::size_t colon = queued.find(':');
      if (colon == std::string::npos ||
          queued.find_first_not_of('0', colon + 1) != std::string::npos) {
        ++queues.holding;
      }
    }
  }
  return queues;
}

}  // namespace

bool WaitUntilReceived(int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const Queues queues = QueuesOf(port);
    if (queues.sockets > 0 && queues.holding == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace quorvane::testing
