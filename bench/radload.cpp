// radload: a RADIUS load generator for a server on this machine. It keeps a bounded number of
// Access-Requests (User-Name, User-Password) in flight over several UDP sockets, each request
// with a fresh random Request Authenticator and an identifier not in use on its socket, stops
// after a bounded count or time, checks every reply's Response Authenticator, and prints the
// rate, the accept/reject/timeout counts, the latency percentiles and how many replies came
// slower than a bound.
//
// With --radsec it speaks RADIUS over TLS (RFC 6614) instead: a number of TLS connections, each
// with the client certificate given, the server's certificate checked against a CA file and the
// target address; the same requests framed back to back on each connection, many in flight on
// each (pipelined, a reply matched to its request by Identifier, which is one octet per
// connection), with the shared secret "radsec" (RFC 6614 section 2.3) unless a file gives one.
//
// Only loopback targets (127.0.0.0/8, ::1) are accepted: this is a tool to load a server under
// test, not to flood someone else's. Secrets come from files, never from the command line
// (where `ps` shows them), and are never printed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/radius_client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUsage =
    "usage: radload --port PORT --secret-file FILE --password-file FILE [options]\n"
    "       radload --radsec --port PORT --cert FILE --key FILE --ca FILE --password-file FILE\n"
    "               [options]\n"
    "  --host ADDR            target address, 127.0.0.0/8 or ::1 (default 127.0.0.1)\n"
    "  --port PORT            target UDP port (TCP port with --radsec)\n"
    "  --secret-file FILE     the shared secret (one trailing newline is dropped); with\n"
    "                         --radsec \"radsec\" when not given\n"
    "  --user NAME            User-Name (default ann)\n"
    "  --password-file FILE   the User-Password (one trailing newline is dropped)\n"
    "  --requests N           requests to send (default 20000)\n"
    "  --in-flight N          requests awaiting a reply at most (default 16)\n"
    "  --sockets N            source sockets (default: one per 64 in flight, at least 4)\n"
    "  --radsec               RADIUS over TLS: --sockets TLS connections (default as above,\n"
    "                         at most one per request in flight), opened before the clock\n"
    "                         starts and kept to the end\n"
    "  --cert FILE, --key FILE  with --radsec: the client certificate (PEM chain) and its key\n"
    "  --ca FILE              with --radsec: the CAs that the server's certificate chains to\n"
    "  --seconds N            send no new request after N seconds (default 60)\n"
    "  --timeout-ms N         a request without reply after N ms is a timeout (default 5000)\n"
    "  --slow-ms N            a reply after more than N ms is counted as slow (default 2000)\n"
    "  --message-authenticator  add a Message-Authenticator to every request (RFC 3579)\n"
    "  --row                  print one line: in_flight sent seconds requests/s accept reject\n"
    "                         timeout unmatched p50 p90 p99 max slow (latencies in ms)\n";

// Identifiers are one octet, per socket; keeping a quarter of them idle makes a freed one wait
// long before reuse, so the server's table of requests in progress has forgotten it.
constexpr int kMaxInFlightPerSocket = 192;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string secret;
  std::string user = "ann";
  std::string password;
  long requests = 20000;
  int in_flight = 16;
  int sockets = 0;
  long seconds = 60;
  long timeout_ms = 5000;
  long slow_ms = 2000;
  bool message_authenticator = false;
  bool row = false;
  bool radsec = false;
  std::string cert_file, key_file, ca_file;
  sockaddr_storage target{};
};

[[noreturn]] void UsageError(std::string_view message) {
  fmt::print(stderr, "radload: {}\n{}", message, kUsage);
  std::exit(2);
}

std::optional<std::string> ReadSecretFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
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
    UsageError(fmt::format("{} wants a whole number from {} to {}", flag, low, high));
  }
  return value;
}

// The target's address when it is a loopback address; nothing otherwise.
std::optional<sockaddr_storage> LoopbackTarget(const std::string& host, int port) {
  sockaddr_storage address{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) return std::nullopt;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    return address;
  }
  return std::nullopt;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  std::string secret_file, password_file;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    bool has_value = false;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    if (arg == "--message-authenticator" || arg == "--row" || arg == "--radsec" ||
        arg == "--help") {
      if (has_value) UsageError(fmt::format("{} takes no value", arg));
      if (arg == "--help") {
        fmt::print("{}", kUsage);
        std::exit(0);
      }
      (arg == "--row" ? o.row : arg == "--radsec" ? o.radsec : o.message_authenticator) = true;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= argc) UsageError(fmt::format("{} needs a value", arg));
      value = argv[++i];
    }
    if (arg == "--host") {
      o.host = value;
    } else if (arg == "--port") {
      o.port = static_cast<int>(Number(arg, value, 1, 65535));
    } else if (arg == "--secret-file") {
      secret_file = value;
    } else if (arg == "--user") {
      o.user = value;
    } else if (arg == "--password-file") {
      password_file = value;
    } else if (arg == "--requests") {
      o.requests = Number(arg, value, 1, 100'000'000);
    } else if (arg == "--in-flight") {
      o.in_flight = static_cast<int>(Number(arg, value, 1, 65536));
    } else if (arg == "--sockets") {
      o.sockets = static_cast<int>(Number(arg, value, 1, 1024));
    } else if (arg == "--seconds") {
      o.seconds = Number(arg, value, 1, 86400);
    } else if (arg == "--timeout-ms") {
      o.timeout_ms = Number(arg, value, 1, 600'000);
    } else if (arg == "--slow-ms") {
      o.slow_ms = Number(arg, value, 0, 600'000);
    } else if (arg == "--cert") {
      o.cert_file = value;
    } else if (arg == "--key") {
      o.key_file = value;
    } else if (arg == "--ca") {
      o.ca_file = value;
    } else {
      UsageError(fmt::format("unknown option {}", arg));
    }
  }
  if (o.port == 0) UsageError("--port is required");
  const auto target = LoopbackTarget(o.host, o.port);
  if (!target) UsageError(fmt::format("{} is not a loopback address (127.0.0.0/8 or ::1)", o.host));
  o.target = *target;
  if (o.radsec && (o.cert_file.empty() || o.key_file.empty() || o.ca_file.empty())) {
    UsageError("--radsec needs --cert, --key and --ca");
  }
  if (!o.radsec && (!o.cert_file.empty() || !o.key_file.empty() || !o.ca_file.empty())) {
    UsageError("--cert, --key and --ca go with --radsec");
  }
  if ((secret_file.empty() && !o.radsec) || password_file.empty()) {
    UsageError("--secret-file and --password-file are required");
  }
  if (secret_file.empty()) {
    o.secret = "radsec";
  } else {
    auto secret = ReadSecretFile(secret_file);
    if (!secret || secret->empty()) UsageError("cannot read a secret from --secret-file");
    o.secret = std::move(*secret);
  }
  auto password = ReadSecretFile(password_file);
  if (!password) UsageError("cannot read --password-file");
  o.password = std::move(*password);
  if (o.user.size() > 253 || o.password.size() > 128) {
    UsageError("User-Name is at most 253 octets, User-Password at most 128");
  }
  if (o.sockets == 0) {
    o.sockets = std::max(4, (o.in_flight + 63) / 64);
    if (o.radsec) o.sockets = std::min(o.sockets, o.in_flight);  // no connection left idle
  }
  if (o.in_flight > o.sockets * kMaxInFlightPerSocket) {
    UsageError(fmt::format("{} sockets carry at most {} requests in flight", o.sockets,
                           o.sockets * kMaxInFlightPerSocket));
  }
  return o;
}

[[noreturn]] void Fail(std::string_view what) {
  fmt::print(stderr, "radload: {}: {}\n", what, std::strerror(errno));
  std::exit(1);
}

// A UDP socket connected to the target, so that the kernel hands it only the target's
// datagrams.
int ConnectedSocket(const sockaddr_storage& target) {
  const int fd = ::socket(target.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  const socklen_t size = target.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), size) != 0) Fail("connect");
  return fd;
}

struct InFlight {
  bool active = false;
  std::uint64_t sequence = 0;
  std::string request;
  Clock::time_point sent;
};

// A UDP socket, or with --radsec a TLS connection, with its own space of identifiers.
struct Source {
  int fd = -1;
  std::deque<std::uint8_t> free_ids;  // freed ones go to the back
  std::array<InFlight, 256> in_flight{};
  // With --radsec:
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, SSL_free};
  std::string out;  // framed requests, from out_sent on not yet taken by TLS
  std::size_t out_sent = 0;
  bool want_write = false;  // TLS waits for the socket to take more
  std::string in;           // octets read that do not yet make a whole packet
  bool closed = false;      // by the server, or broken: no request goes out on it again
};

std::string OpensslErrors() {
  std::string text;
  while (const unsigned long e = ERR_get_error()) {
    std::array<char, 256> line{};
    ERR_error_string_n(e, line.data(), line.size());
    text += (text.empty() ? "" : "; ") + std::string(line.data());
  }
  return text.empty() ? "no OpenSSL error" : text;
}

[[noreturn]] void TlsFail(std::string_view what) {
  fmt::print(stderr, "radload: {}: {}\n", what, OpensslErrors());
  std::exit(1);
}

// TLS 1.2 or 1.3 with the client certificate, the server's chain checked against the CA file.
SSL_CTX* ClientContext(const Options& o) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) TlsFail("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, o.cert_file.c_str()) != 1) TlsFail(o.cert_file);
  if (SSL_CTX_use_PrivateKey_file(ctx, o.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    TlsFail(o.key_file);
  }
  if (SSL_CTX_check_private_key(ctx) != 1) TlsFail("the key does not match the certificate");
  if (SSL_CTX_load_verify_locations(ctx, o.ca_file.c_str(), nullptr) != 1) TlsFail(o.ca_file);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Requests are appended behind a write that TLS took only in part.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

// Connects `s` over TCP and completes the TLS handshake, blocking, the server's certificate
// checked for the target address; then makes the socket non-blocking for the load.
void OpenTls(Source& s, SSL_CTX* ctx, const Options& o) {
  s.fd = ::socket(o.target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) Fail("socket");
  const socklen_t size = o.target.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&o.target), size) != 0) Fail("connect");
  const int one = 1;
  ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  s.ssl.reset(SSL_new(ctx));
  if (!s.ssl || SSL_set_fd(s.ssl.get(), s.fd) != 1) TlsFail("SSL_new");
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.ssl.get()), o.host.c_str()) != 1) {
    TlsFail("the target address for the certificate check");
  }
  if (SSL_connect(s.ssl.get()) != 1) TlsFail("TLS handshake");
  if (::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK) != 0) Fail("fcntl");
}

// Hands TLS what `s` has queued, as far as the socket takes it.
void Flush(Source& s) {
  s.want_write = false;
  while (!s.closed && s.out_sent < s.out.size()) {
    const int n =
        SSL_write(s.ssl.get(), s.out.data() + s.out_sent,
                  static_cast<int>(std::min<std::size_t>(s.out.size() - s.out_sent, 1 << 20)));
    if (n > 0) {
      s.out_sent += static_cast<std::size_t>(n);
      continue;
    }
    const int error = SSL_get_error(s.ssl.get(), n);
    if (error == SSL_ERROR_WANT_WRITE) s.want_write = true;
    if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) s.closed = true;
    break;
  }
  if (s.out_sent == s.out.size()) {
    s.out.clear();
    s.out_sent = 0;
  }
}

// Reads what TLS has for `s` and returns the whole packets in it, each delimited by its Length
// field (RFC 6614 section 2.6); a Length outside 20..4096 breaks the connection.
std::vector<std::string> ReceivePackets(Source& s) {
  std::array<char, 16384> buffer;
  while (!s.closed) {
    const int n = SSL_read(s.ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
    if (n > 0) {
      s.in.append(buffer.data(), static_cast<std::size_t>(n));
      continue;
    }
    const int error = SSL_get_error(s.ssl.get(), n);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) s.closed = true;
    break;
  }
  std::vector<std::string> packets;
  std::size_t at = 0;
  while (s.in.size() - at >= 4) {
    const std::size_t length =
        static_cast<std::uint8_t>(s.in[at + 2]) * 256u + static_cast<std::uint8_t>(s.in[at + 3]);
    if (length < 20 || length > 4096) {
      s.closed = true;
      break;
    }
    if (s.in.size() - at < length) break;
    packets.push_back(s.in.substr(at, length));
    at += length;
  }
  s.in.erase(0, at);
  return packets;
}

struct Expiry {
  Clock::time_point deadline;
  int source;
  std::uint8_t id;
  std::uint64_t sequence;
};

struct Counts {
  long sent = 0;
  long accept = 0;
  long reject = 0;
  long timeout = 0;
  long unmatched = 0;  // replies to no request in flight, or that do not verify
  long closed = 0;     // with --radsec: connections the server closed or that broke
};

double Percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);  // a connection the server closed fails its write instead
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(o.radsec ? ClientContext(o) : nullptr,
                                                        SSL_CTX_free);
  std::vector<Source> sources(o.sockets);
  for (Source& s : sources) {
    if (o.radsec) {
      OpenTls(s, tls.get(), o);
    } else {
      s.fd = ConnectedSocket(o.target);
    }
    for (int id = 0; id < 256; ++id) s.free_ids.push_back(static_cast<std::uint8_t>(id));
  }
  std::vector<pollfd> polls;
  for (const Source& s : sources) polls.push_back({s.fd, POLLIN, 0});

  const auto timeout = std::chrono::milliseconds(o.timeout_ms);
  std::deque<Expiry> expiries;  // in deadline order, since every request has the same timeout
  std::vector<double> latencies_ms;
  latencies_ms.reserve(static_cast<std::size_t>(o.requests));
  Counts counts;
  int in_flight = 0;
  std::uint64_t sequence = 0;
  int next_source = 0;
  std::string reply(4096, '\0');

  const Clock::time_point start = Clock::now();
  const Clock::time_point stop_sending = start + std::chrono::seconds(o.seconds);
  Clock::time_point last = start;

  for (;;) {
    Clock::time_point now = Clock::now();
    while (!expiries.empty() && expiries.front().deadline <= now) {
      const Expiry e = expiries.front();
      expiries.pop_front();
      InFlight& f = sources[e.source].in_flight[e.id];
      if (!f.active || f.sequence != e.sequence) continue;
      f.active = false;
      sources[e.source].free_ids.push_back(e.id);
      --in_flight;
      ++counts.timeout;
      last = now;
    }

    bool blocked = false;
    int passed = 0;  // sources in a row that take no request now (full, or closed)
    while (!blocked && in_flight < o.in_flight && counts.sent < o.requests && now < stop_sending &&
           passed < o.sockets) {
      Source& s = sources[next_source];
      next_source = (next_source + 1) % o.sockets;
      if (s.closed || static_cast<int>(256 - s.free_ids.size()) >= kMaxInFlightPerSocket) {
        ++passed;
        continue;
      }
      passed = 0;
      const std::uint8_t id = s.free_ids.front();
      std::string authenticator(16, '\0');
      if (RAND_bytes(reinterpret_cast<unsigned char*>(authenticator.data()), 16) != 1) {
        fmt::print(stderr, "radload: no random octets for a Request Authenticator\n");
        return 1;
      }
      InFlight& f = s.in_flight[id];
      f.request =
          quorvane::testing::EncodeRequest({.identifier = id,
                                            .authenticator = std::move(authenticator),
                                            .user_name = o.user,
                                            .user_password = o.password,
                                            .message_authenticator = o.message_authenticator},
                                           o.secret);
      if (o.radsec) {
        s.out += f.request;  // framed by its own Length; written below, many at a time
      } else if (::send(s.fd, f.request.data(), f.request.size(), 0) < 0) {
        // A full buffer, or the error of an ICMP port unreachable (nothing listens yet):
        // the datagram is not sent, so try again in a moment.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS && errno != ECONNREFUSED) {
          Fail("send");
        }
        blocked = true;
        continue;
      }
      s.free_ids.pop_front();
      f.active = true;
      f.sequence = ++sequence;
      f.sent = Clock::now();
      expiries.push_back({f.sent + timeout, static_cast<int>(&s - sources.data()), id, f.sequence});
      ++in_flight;
      ++counts.sent;
    }

    if (o.radsec) {
      for (Source& s : sources) {
        if (!s.out.empty() && !s.want_write) Flush(s);
      }
    }

    if (in_flight == 0 && (counts.sent == o.requests || now >= stop_sending)) break;
    if (in_flight == 0 &&
        std::all_of(sources.begin(), sources.end(), [](const Source& s) { return s.closed; })) {
      break;
    }

    // Sending stopped for a full limit, the end, or a full socket buffer (retried soon);
    // otherwise the next thing due is a reply or the oldest request's deadline.
    int wait_ms = 1;
    if (!blocked) {
      wait_ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(expiries.front().deadline - now).count());
    }
    for (std::size_t i = 0; i < polls.size(); ++i) {
      polls[i].fd = sources[i].closed ? -1 : sources[i].fd;
      polls[i].events = static_cast<short>(POLLIN | (sources[i].want_write ? POLLOUT : 0));
    }
    if (::poll(polls.data(), polls.size(), std::max(wait_ms, 0)) < 0 && errno != EINTR) {
      Fail("poll");
    }

    // A reply that verifies against its request in flight on `s`.
    const auto take = [&](Source& s, std::string_view datagram, Clock::time_point received) {
      InFlight* f =
          datagram.size() >= 20 ? &s.in_flight[static_cast<std::uint8_t>(datagram[1])] : nullptr;
      if (f == nullptr || !f->active ||
          !quorvane::testing::CheckReply(datagram, f->request, o.secret).empty()) {
        ++counts.unmatched;
        return;
      }
      f->active = false;
      s.free_ids.push_back(static_cast<std::uint8_t>(datagram[1]));
      --in_flight;
      ++(datagram[0] == 2 ? counts.accept : counts.reject);
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(received - f->sent).count());
      last = received;
    };

    for (std::size_t i = 0; i < polls.size(); ++i) {
      if (polls[i].fd < 0) continue;
      if (o.radsec) {
        if ((polls[i].revents & (POLLIN | POLLOUT | POLLERR | POLLHUP)) == 0) continue;
        Source& s = sources[i];
        if (s.want_write) Flush(s);
        const std::vector<std::string> packets = ReceivePackets(s);
        const Clock::time_point received = Clock::now();
        for (const std::string& packet : packets) take(s, packet, received);
        if (!s.out.empty() && !s.want_write) Flush(s);
        continue;
      }
      if ((polls[i].revents & (POLLIN | POLLERR)) == 0) continue;
      Source& s = sources[i];
      for (;;) {
        const ssize_t size = ::recv(s.fd, reply.data(), reply.size(), 0);
        if (size < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (errno == ECONNREFUSED) continue;  // an ICMP port unreachable for an earlier send
          Fail("recv");
        }
        take(s, std::string_view(reply.data(), static_cast<std::size_t>(size)), Clock::now());
      }
    }
  }

  const double seconds = std::chrono::duration<double>(last - start).count();
  const long answered = counts.accept + counts.reject;
  const double rate = seconds > 0 ? static_cast<double>(answered) / seconds : 0;
  std::sort(latencies_ms.begin(), latencies_ms.end());
  const double p50 = Percentile(latencies_ms, 0.50), p90 = Percentile(latencies_ms, 0.90),
               p99 = Percentile(latencies_ms, 0.99),
               max = latencies_ms.empty() ? 0 : latencies_ms.back();
  const auto slow = static_cast<long>(
      latencies_ms.end() -
      std::upper_bound(latencies_ms.begin(), latencies_ms.end(), static_cast<double>(o.slow_ms)));
  if (o.row) {
    fmt::print("{} {} {:.3f} {:.0f} {} {} {} {} {:.3f} {:.3f} {:.3f} {:.3f} {}\n", o.in_flight,
               counts.sent, seconds, rate, counts.accept, counts.reject, counts.timeout,
               counts.unmatched, p50, p90, p99, max, slow);
  } else {
    fmt::print("radload: {} port {}, {} {}, {} in flight, {} requests as {}{}\n", o.host, o.port,
               o.sockets, o.radsec ? "TLS connections" : "sockets", o.in_flight, o.requests, o.user,
               o.message_authenticator ? ", with Message-Authenticator" : "");
    fmt::print("sent {} in {:.3f} s: {:.0f} requests/s\n", counts.sent, seconds, rate);
    fmt::print("accept {}  reject {}  timeout {}  unmatched {}\n", counts.accept, counts.reject,
               counts.timeout, counts.unmatched);
    fmt::print("latency ms: p50 {:.2f}  p90 {:.2f}  p99 {:.2f}  max {:.2f}\n", p50, p90, p99, max);
    fmt::print("slower than {} ms: {}\n", o.slow_ms, slow);
  }
  // The row's fields are fixed: a lost connection is said apart.
  counts.closed =
      std::count_if(sources.begin(), sources.end(), [](const Source& s) { return s.closed; });
  if (counts.closed > 0) {
    fmt::print(stderr, "radload: {} of {} TLS connections closed by the server or broken\n",
               counts.closed, o.sockets);
  }
  for (Source& s : sources) {
    if (s.ssl && !s.closed) SSL_shutdown(s.ssl.get());  // close_notify, not awaited
    ::close(s.fd);
  }
  return answered > 0 && counts.timeout == 0 && counts.unmatched == 0 && counts.closed == 0 ? 0 : 1;
}
