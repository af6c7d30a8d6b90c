// junk_flood: valid Access-Requests at a steady rate beside a flood of junk datagrams, to a
// RADIUS server on loopback. The junk fails the checks that need no secret (too short, a reply
// code, a Length that differs from the size, broken attribute framing); it is sent at its own
// rate from a socket of its own. Prints how many valid requests were answered and lost.
//
//   junk_flood --port PORT --secret-file FILE --password-file FILE [--user NAME]
//              [--valid-rate N] [--junk-rate N] [--seconds N] [--timeout-ms N]
//
// Bounded: it sends for --seconds, waits --timeout-ms for the last replies, and ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/radius_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorvane::testing::CheckReply;
using quorvane::testing::EncodeRequest;

constexpr int kSockets = 32;  // valid requests rotate over these, 256 identifiers each
constexpr unsigned kJunkBatch = 64;

[[noreturn]] void Usage(std::string_view message) {
  fmt::print(stderr,
             "junk_flood: {}\nusage: junk_flood --port PORT --secret-file FILE --password-file "
             "FILE [--user NAME] [--valid-rate N] [--junk-rate N] [--seconds N] "
             "[--timeout-ms N]\n",
             message);
  std::exit(2);
}

[[noreturn]] void Fail(std::string_view what) {
  fmt::print(stderr, "junk_flood: {}: {}\n", what, std::strerror(errno));
  std::exit(1);
}

std::string ReadFileOrExit(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Usage("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  std::string value = text.str();
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

long Number(std::string_view flag, std::string_view text, long low, long high) {
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    Usage(fmt::format("{} wants a whole number from {} to {}", flag, low, high));
  }
  return value;
}

int ConnectedSocket(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    Fail("connect");
  }
  return fd;
}

// Datagrams that fail the stateless checks, one of each kind.
std::vector<std::string> JunkKinds(const std::string& valid) {
  std::vector<std::string> kinds;
  kinds.push_back(valid.substr(0, 12));  // shorter than a header
  std::string reply_code = valid;
  reply_code[0] = 2;  // Access-Accept
  kinds.push_back(reply_code);
  kinds.push_back(valid + "xx");  // Length differs from the size
  std::string framing = valid;
  framing[21] = 1;  // the first attribute's Length below 2
  kinds.push_back(framing);
  return kinds;
}

struct Pending {
  bool active = false;
  std::string request;
  Clock::time_point sent;
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string secret_file, password_file, user = "ann";
  long valid_rate = 1000, junk_rate = 30000, seconds = 10, timeout_ms = 5000;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) Usage(fmt::format("{} wants a value", arg));
    const std::string_view value = argv[++i];
    if (arg == "--port") {
      port = static_cast<int>(Number(arg, value, 1, 65535));
    } else if (arg == "--secret-file") {
      secret_file = value;
    } else if (arg == "--password-file") {
      password_file = value;
    } else if (arg == "--user") {
      user = value;
    } else if (arg == "--valid-rate") {
      valid_rate = Number(arg, value, 1, 100000);
    } else if (arg == "--junk-rate") {
      junk_rate = Number(arg, value, 0, 1000000);
    } else if (arg == "--seconds") {
      seconds = Number(arg, value, 1, 3600);
    } else if (arg == "--timeout-ms") {
      timeout_ms = Number(arg, value, 1, 60000);
    } else {
      Usage(fmt::format("unknown option {}", arg));
    }
  }
  if (port == 0 || secret_file.empty() || password_file.empty()) {
    Usage("--port, --secret-file and --password-file are required");
  }
  const std::string secret = ReadFileOrExit(secret_file);
  const std::string password = ReadFileOrExit(password_file);

  std::vector<int> sockets;
  for (int n = 0; n < kSockets; ++n) sockets.push_back(ConnectedSocket(port));
  const int junk_socket = ConnectedSocket(port);
  std::vector<std::array<Pending, 256>> pending(kSockets);
  const std::vector<std::string> junk =
      JunkKinds(EncodeRequest({.identifier = 0, .user_name = user}, secret));

  long valid_sent = 0, accepted = 0, rejected = 0, unmatched = 0, junk_sent = 0, lost = 0;
  std::vector<double> latencies_ms;
  const auto start = Clock::now();
  const auto stop_sending = start + std::chrono::seconds(seconds);
  const auto timeout = std::chrono::milliseconds(timeout_ms);
  std::vector<pollfd> polls;
  for (int fd : sockets) polls.push_back(pollfd{fd, POLLIN, 0});

  auto receive_all = [&] {
    char buffer[4096];
    for (int n = 0; n < kSockets; ++n) {
      if ((polls[n].revents & POLLIN) == 0) continue;
      for (;;) {
        const ssize_t size = ::recv(sockets[n], buffer, sizeof buffer, 0);
        if (size < 0) break;
        const std::string reply(buffer, static_cast<std::size_t>(size));
        Pending& p = pending[n][static_cast<unsigned char>(reply.size() > 1 ? reply[1] : 0)];
        if (!p.active || !CheckReply(reply, p.request, secret).empty()) {
          ++unmatched;
          continue;
        }
        p.active = false;
        latencies_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - p.sent).count());
        (reply[0] == 2 ? accepted : rejected)++;
      }
    }
  };
  auto expire = [&](Clock::time_point now) {
    for (auto& slots : pending) {
      for (Pending& p : slots) {
        if (p.active && now - p.sent > timeout) {
          p.active = false;
          ++lost;
        }
      }
    }
  };

  std::array<iovec, kJunkBatch> junk_iov{};
  std::array<mmsghdr, kJunkBatch> junk_messages{};
  std::uint64_t next_slot = 0;
  auto last_expiry = start;
  for (;;) {
    const auto now = Clock::now();
    if (now >= stop_sending) break;
    const double elapsed = std::chrono::duration<double>(now - start).count();
    // Catch up to each rate: the flood and the valid load both run on the clock.
    // The junk due goes out in one sendmmsg per round, as a flood from many sources would
    // arrive: without a pause between datagrams.
    long junk_due = static_cast<long>(elapsed * static_cast<double>(junk_rate)) - junk_sent;
    while (junk_due > 0) {
      const unsigned count = static_cast<unsigned>(std::min<long>(junk_due, kJunkBatch));
      for (unsigned i = 0; i < count; ++i) {
        const std::string& datagram = junk[static_cast<std::size_t>(junk_sent + i) % junk.size()];
        junk_iov[i] = iovec{const_cast<char*>(datagram.data()), datagram.size()};
        junk_messages[i] = mmsghdr{};
        junk_messages[i].msg_hdr.msg_iov = &junk_iov[i];
        junk_messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int sent = ::sendmmsg(junk_socket, junk_messages.data(), count, 0);
      if (sent < 0 && errno != EAGAIN) Fail("sendmmsg");
      // A full send buffer loses the rest of this round's junk, which only lightens the load;
      // it is counted as sent, since the rate is what is reported.
      junk_sent += count;
      junk_due -= count;
    }
    while (valid_sent < static_cast<long>(elapsed * static_cast<double>(valid_rate))) {
      const int n = static_cast<int>(next_slot % kSockets);
      const auto id = static_cast<std::uint8_t>((next_slot / kSockets) % 256);
      ++next_slot;
      Pending& p = pending[n][id];
      if (p.active) ++lost;  // its identifier came round before a reply: counted as lost
      p.request =
          EncodeRequest({.identifier = id, .user_name = user, .user_password = password}, secret);
      p.sent = Clock::now();
      p.active = true;
      if (::send(sockets[n], p.request.data(), p.request.size(), 0) < 0) Fail("send");
      ++valid_sent;
    }
    // Replies, for at most a millisecond: then the next round of sending is due.
    const timespec limit{0, 1000000};
    if (::ppoll(polls.data(), polls.size(), &limit, nullptr) > 0) receive_all();
    if (now - last_expiry > std::chrono::milliseconds(100)) {
      expire(now);
      last_expiry = now;
    }
  }
  const double sending_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The last replies, for at most the time-out.
  const auto drain_until = Clock::now() + timeout;
  while (Clock::now() < drain_until) {
    bool waiting = false;
    for (auto& slots : pending) {
      for (const Pending& p : slots) waiting = waiting || p.active;
    }
    if (!waiting) break;
    if (::poll(polls.data(), polls.size(), 10) > 0) receive_all();
  }
  expire(Clock::time_point::max());
  for (auto& slots : pending) {
    for (Pending& p : slots) {
      if (p.active) ++lost;
    }
  }

  std::sort(latencies_ms.begin(), latencies_ms.end());
  auto percentile = [&](double q) {
    if (latencies_ms.empty()) return 0.0;
    const auto rank = static_cast<std::size_t>(std::ceil(q * latencies_ms.size()));
    return latencies_ms[std::clamp<std::size_t>(rank, 1, latencies_ms.size()) - 1];
  };
  fmt::print(
      "junk {:.0f}/s ({} sent), valid {:.0f}/s ({} sent): accept {} reject {} lost {} "
      "unmatched {} p50 {:.3f} ms p99 {:.3f} ms max {:.3f} ms\n",
      junk_sent / sending_seconds, junk_sent, valid_sent / sending_seconds, valid_sent, accepted,
      rejected, lost, unmatched, percentile(0.5), percentile(0.99),
      latencies_ms.empty() ? 0.0 : latencies_ms.back());
  for (int fd : sockets) ::close(fd);
  ::close(junk_socket);
  return lost == 0 && rejected == 0 && unmatched == 0 ? 0 : 1;
}
