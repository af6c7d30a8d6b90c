/*
 * Parses the kernel's UDP socket tables afresh on each poll, keeping no state between calls; the
 * wait loop judges each snapshot as a whole.
 */
#include "support/udp_queue.h"

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace quorvane::testing {
std::vector<UdpSocket> UdpSocketsOn(int port) {
  // The tables print ports as four uppercase hex digits, so 5353 becomes ":14E9"; the colon
  // anchors the match to the whole port.
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, ":%04X", port);
  std::vector<UdpSocket> sockets;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::istringstream lines(ReadFile(table));
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      // queued: "tx_queue:rx_queue", in hex
      std::string slot, local, remote, state, queued, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queued >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (!local.ends_with(suffix)) continue;
      const std::size_t colon = queued.find(':');
      // Only the receive half counts: "00000000:00000300" is holding, whatever the send half says.
      // A field without a colon counts as holding, so an unreadable row can't end the wait early.
      sockets.push_back({inode, colon == std::string::npos ||
                                    queued.find_first_not_of('0', colon + 1) != std::string::npos});
    }
  }
  return sockets;
}

bool WaitUntilReceived(int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::vector<UdpSocket> sockets = UdpSocketsOn(port);
    bool holding = false;
    for (const UdpSocket& socket : sockets) holding = holding || socket.holding;
    // No sockets means nothing is bound yet, so keep polling.
    if (!sockets.empty() && !holding) return true;
    // Checked after the look, so even a zero limit gets one.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace quorvane::testing
