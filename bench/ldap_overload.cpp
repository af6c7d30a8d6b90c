// ldap_overload: an open-loop RADIUS load at a fixed rate, sent as network access servers send
// it: each Access-Request goes out on schedule whatever the server's state, and goes out again
// (the same octets) when no reply has come within the retransmission interval, up to a few
// copies, after which it is given up. Users are taken in turn from a file of names and
// passwords. It prints how many requests were answered (at their first copy or later), the
// accepts and rejects, those given up, and the latency percentiles of the answered ones from
// their first copy.
//
// Only loopback targets (127.0.0.0/8) are accepted. Secrets come from files and are never
// printed. The run is bounded: sending stops after --seconds, and the last request is given up
// at most tries x retransmission interval later.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/radius_client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUsage =
    "usage: ldap_overload --port PORT --secret-file FILE --users-file FILE [options]\n"
    "  --port PORT           target UDP port on 127.0.0.1\n"
    "  --secret-file FILE    the shared secret (one trailing newline is dropped)\n"
    "  --users-file FILE     one user a line: NAME PASSWORD\n"
    "  --rate N              new requests per second (default 1000)\n"
    "  --seconds N           send new requests for N seconds (default 20)\n"
    "  --retransmit-ms N     send a copy after N ms without reply (default 2000)\n"
    "  --tries N             copies of a request at most (default 3)\n"
    "  --sockets N           source sockets (default 64)\n"
    "prints one line: sent answered first_try accept reject given_up late copies p50 p99 max\n"
    "  copy_p50 copy_p99 (latencies in ms: from the first copy, then from the last copy sent\n"
    "  before the reply, the one the server admitted when it dropped the earlier ones)\n";

[[noreturn]] void UsageError(std::string_view message) {
  fmt::print(stderr, "ldap_overload: {}\n{}", message, kUsage);
  std::exit(2);
}

// Reads errno, so it must be called straight after the failing call, before anything else can
// change it. It exits with 1, while a wrong command line exits with 2.
[[noreturn]] void Fail(std::string_view what) {
  fmt::print(stderr, "ldap_overload: {}: {}\n", what, std::strerror(errno));
  std::exit(1);
}

// The whole text must be a decimal number within the range: "10x" stops before the end, an empty
// text parses nothing and an overflow sets ec. All of these end in UsageError, so a caller only
// gets a value it can use unchecked.
long Number(std::string_view flag, std::string_view text, long low, long high) {
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    UsageError(fmt::format("{} wants a whole number from {} to {}", flag, low, high));
  }
  return value;
}

// Returns the octets unchanged, a trailing newline included; the caller that reads the secret
// strips it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) UsageError(fmt::format("cannot read {}", path));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct User {
  std::string name;
  std::string password;
};

// One slot per Identifier of a socket. The datagram is kept for as long as the request is open,
// because later copies resend it and CheckReply compares a reply with it.
struct Pending {
  bool active = false;
  std::uint64_t sequence = 0;
  std::string datagram;
  Clock::time_point first;
  Clock::time_point last;  // the latest copy's send
  int copies = 0;
};

// An Identifier is either in free_ids or has an active slot in pending, never both. It is taken
// from the front and given back at the back, so the one unused for longest goes out next, which
// keeps a late reply away from a new request under the same Identifier for as long as possible.
struct Source {
  int fd = -1;
  std::deque<std::uint8_t> free_ids;
  std::array<Pending, 256> pending{};
};

// An entry is not removed when its request is answered. It stays queued, and its sequence shows
// later whether the slot still holds the same request.
struct Due {  // a request's next copy or its end, in send order
  Clock::time_point at;
  int source;
  std::uint8_t id;
  std::uint64_t sequence;
};

// Nearest rank on an already sorted vector: with 5 values and q 0.5, ceil(2.5) is rank 3, so index
// 2. The clamp keeps the rank from 1 to the size, and an empty vector gives 0.
double Percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string secret_file, users_file;
  long rate = 1000, seconds = 20, retransmit_ms = 2000, tries = 3, sockets = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i], value = argv[i + 1];
    if (flag == "--port") {
      port = static_cast<int>(Number(flag, value, 1, 65535));
    } else if (flag == "--secret-file") {
      secret_file = value;
    } else if (flag == "--users-file") {
      users_file = value;
    } else if (flag == "--rate") {
      rate = Number(flag, value, 1, 100000);
    } else if (flag == "--seconds") {
      seconds = Number(flag, value, 1, 600);
    } else if (flag == "--retransmit-ms") {
      retransmit_ms = Number(flag, value, 1, 60000);
    } else if (flag == "--tries") {
      tries = Number(flag, value, 1, 10);
    } else if (flag == "--sockets") {
      sockets = Number(flag, value, 1, 1024);
    } else {
      UsageError(fmt::format("unknown option {}", flag));
    }
  }
  // The program name makes argc odd when every option has its value. The loop above stops before
  // an unpaired last argument, so it is caught here.
  if (argc % 2 != 1) UsageError("every option takes a value");
  if (port == 0 || secret_file.empty() || users_file.empty()) {
    UsageError("--port, --secret-file and --users-file are required");
  }
  std::string secret = ReadFile(secret_file);
  if (!secret.empty() && secret.back() == '\n') secret.pop_back();
  if (secret.empty()) UsageError("the secret file is empty");
  std::vector<User> users;
  {
    std::istringstream lines(ReadFile(users_file));
    // Extraction splits on any whitespace, so neither a name nor a password can contain a space,
    // and a last name without a password is not added.
    for (User user; lines >> user.name >> user.password;) users.push_back(user);
  }
  if (users.empty()) UsageError("the users file names nobody");

  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<Source> sources(static_cast<std::size_t>(sockets));
  std::vector<pollfd> polls;
  // polls gets one entry per source in the same order, so one index serves both. Since the sockets
  // are connected, the kernel passes on only datagrams from the target and reports a closed port
  // as ECONNREFUSED.
  for (Source& s : sources) {
    s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd < 0) Fail("socket");
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      Fail("connect");
    }
    // With 256 Identifiers a socket, the default 64 sockets allow 16384 open requests. At the
    // default rate and no replies at all, each is held for 3 x 2 s, so about 6000 are open at
    // once.
    for (int id = 0; id < 256; ++id) s.free_ids.push_back(static_cast<std::uint8_t>(id));
    polls.push_back({s.fd, POLLIN, 0});
  }

  const auto interval = std::chrono::milliseconds(retransmit_ms);
  const long total = rate * seconds;
  long sent = 0, answered = 0, first_try = 0, accept = 0, reject = 0, given_up = 0, late = 0,
       copies = 0, no_id = 0;
  std::vector<double> latencies;
  std::vector<double> copy_latencies;
  std::deque<Due> due;
  std::uint64_t sequence = 0;
  std::size_t next_source = 0;
  std::string reply(4096, '\0');
  int active = 0;
  const Clock::time_point start = Clock::now();

  // The copy is counted even when the socket did not take it, so a request still moves towards its
  // last try. The caller queues the Due entry that follows.
  auto send_copy = [&](Source& s, Pending& p) {
    // A full socket buffer loses the copy, as a congested network would; the next is due anyway.
    if (::send(s.fd, p.datagram.data(), p.datagram.size(), 0) < 0 && errno != EAGAIN &&
        errno != EWOULDBLOCK && errno != ENOBUFS && errno != ECONNREFUSED) {
      Fail("send");
    }
    ++p.copies;
    ++copies;
    p.last = Clock::now();
  };

  for (;;) {
    const Clock::time_point now = Clock::now();
    // New requests on schedule.
    const auto elapsed = std::chrono::duration<double>(now - start).count();
    // The count due is worked out from the start time, so a slow round is made up for in the next:
    // at 1000 a second, 12.5 ms after the start gives 12, and with 10 sent, two go out now. The
    // minimum stops new requests at the total.
    const long scheduled = std::min(total, static_cast<long>(elapsed * static_cast<double>(rate)));
    while (sent < scheduled) {
      Source* s = nullptr;
      // Starts after the socket used last, which spreads requests evenly, and tries each socket at
      // most once.
      for (std::size_t tried = 0; tried < sources.size() && s == nullptr; ++tried) {
        Source& candidate = sources[next_source];
        next_source = (next_source + 1) % sources.size();
        if (!candidate.free_ids.empty()) s = &candidate;
      }
      // Counted before the Identifier check, so a request that finds none free still uses up its
      // place in the schedule and is not tried again.
      ++sent;
      if (s == nullptr) {  // every Identifier of every socket awaits a reply
        ++no_id;
        continue;
      }
      const std::uint8_t id = s->free_ids.front();
      s->free_ids.pop_front();
      std::string authenticator(16, '\0');
      if (RAND_bytes(reinterpret_cast<unsigned char*>(authenticator.data()), 16) != 1) {
        fmt::print(stderr, "ldap_overload: no random octets\n");
        return 1;
      }
      const User& user = users[static_cast<std::size_t>(sent) % users.size()];
      Pending& p = s->pending[id];
      // Overwrites whatever the slot held, with a new sequence that makes older Due entries for
      // this Identifier stale. The first time is the start of the round, so latency includes any
      // wait behind other requests of the same round; copies starts at 0 because send_copy raises
      // it.
      p = Pending{true, ++sequence,
                  quorvane::testing::EncodeRequest({.identifier = id,
                                                    .authenticator = std::move(authenticator),
                                                    .user_name = user.name,
                                                    .user_password = user.password},
                                                   secret),
                  now, now, 0};
      send_copy(*s, p);
      ++active;
      // Every entry is queued at now plus the same interval, and now never goes back, so the deque
      // stays sorted by time without a heap and only its front needs a look.
      due.push_back({now + interval, static_cast<int>(s - sources.data()), id, p.sequence});
    }
    // Copies and ends that are due.
    while (!due.empty() && due.front().at <= now) {
      const Due d = due.front();
      due.pop_front();
      Source& s = sources[static_cast<std::size_t>(d.source)];
      Pending& p = s.pending[d.id];
      // Drops entries whose request was answered. If Identifier 7 was answered and given out
      // again, its slot is active but has a higher sequence, so the old entry cannot resend or end
      // the new request.
      if (!p.active || p.sequence != d.sequence) continue;
      // With 3 tries and 2000 ms, copies go out at about 0, 2000 and 4000 ms, and the request is
      // given up at about 6000 ms, a full interval after the last copy.
      if (p.copies < tries) {
        send_copy(s, p);
        due.push_back({now + interval, d.source, d.id, d.sequence});
        continue;
      }
      p.active = false;
      s.free_ids.push_back(d.id);
      --active;
      ++given_up;
    }
    if (sent == total && active == 0) break;

    int wait_ms = 1;
    // While requests are still to be sent, the wait is 1 ms to keep to the schedule. After that it
    // lasts until the next entry is due, rounded up so that the loop does not wake just short of
    // it and spin.
    if (sent == total && !due.empty()) {
      wait_ms = static_cast<int>(std::max<long>(
          0, std::chrono::ceil<std::chrono::milliseconds>(due.front().at - now).count()));
    }
    if (::poll(polls.data(), polls.size(), wait_ms) < 0 && errno != EINTR) Fail("poll");
    for (std::size_t i = 0; i < polls.size(); ++i) {
      if ((polls[i].revents & (POLLIN | POLLERR)) == 0) continue;
      Source& s = sources[i];
      for (;;) {
        const ssize_t size = ::recv(s.fd, reply.data(), reply.size(), 0);
        if (size < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          // The error reported for a closed port is cleared by reading it, so the loop goes on to
          // any datagrams queued behind it.
          if (errno == ECONNREFUSED) continue;
          Fail("recv");
        }
        const std::string_view datagram(reply.data(), static_cast<std::size_t>(size));
        // A RADIUS header is 20 octets, and the Identifier is its second. Anything shorter is not
        // looked up and counts as late.
        Pending* p = size >= 20 ? &s.pending[static_cast<std::uint8_t>(datagram[1])] : nullptr;
        if (p == nullptr || !p->active ||
            !quorvane::testing::CheckReply(datagram, p->datagram, secret).empty()) {
          ++late;  // to a request given up on, or a second reply to one answered
          continue;
        }
        // Frees the Identifier at once; the request's Due entry is left to be dropped when its
        // time comes.
        p->active = false;
        s.free_ids.push_back(static_cast<std::uint8_t>(datagram[1]));
        --active;
        ++answered;
        if (p->copies == 1) ++first_try;
        // Code 2 is Access-Accept; any other code that passes CheckReply counts as a reject.
        ++(datagram[0] == 2 ? accept : reject);
        latencies.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - p->first).count());
        // For copies sent at 0 and 2000 ms and a reply at 2030 ms, this adds 30 while the line
        // above adds 2030.
        copy_latencies.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - p->last).count());
      }
    }
  }
  std::sort(latencies.begin(), latencies.end());
  std::sort(copy_latencies.begin(), copy_latencies.end());
  // The order must match the columns named in kUsage. Requests that found no free Identifier are
  // added to those given up, so sent equals answered plus given_up.
  fmt::print("{} {} {} {} {} {} {} {} {:.1f} {:.1f} {:.1f} {:.1f} {:.1f}\n", sent, answered,
             first_try, accept, reject, given_up + no_id, late, copies, Percentile(latencies, 0.5),
             Percentile(latencies, 0.99), latencies.empty() ? 0.0 : latencies.back(),
             Percentile(copy_latencies, 0.5), Percentile(copy_latencies, 0.99));
  for (const Source& s : sources) ::close(s.fd);
  return 0;
}
