// Pending Duo pushes in the server binary: starts the test-CA build of the server on a
// directory of the caller's (bench/duo-pending starts a private slapd) and a Duo service of
// our own that answers the start-up check and one warm-up push and holds every other push,
// then sends distinct Access-Requests that pass the password check and wait on their push.
// At each count of pending pushes it prints one row: the server's resident memory before the
// pushes and with them pending, the memory per pending push, its threads and descriptors, and
// the TCP connections the service accepted.
//
//   duo_pending --binary PATH --ldap-url URL [--pending 1000,10000] [--http2]
//
// The service runs in this process; its memory is not the server's. Everything started here
// is stopped (by PID, or with this process) when it ends.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/fake_https.h"
#include "support/process.h"
#include "support/quorvane_server.h"
#include "support/radius_client.h"
#include "support/slapd.h"

namespace {

using namespace quorvane::testing;

constexpr std::string_view kSecret = "bench-fake-radius-secret";
constexpr const char* kIKey = "DIFAKEBENCHINTEGRATION";
constexpr const char* kSKey = "fake-bench-duo-secret-key-0123456789abcd";
constexpr const char* kCheckOk = R"({"stat":"OK","response":{"time":1357020061}})";
constexpr const char* kAllow = R"({"stat":"OK","response":{"result":"allow","status":"allow"}})";
// A hundred identifiers per source port, so that no two pending requests share a key and no
// socket's receive buffer sees many replies at once when the server ends.
constexpr std::size_t kPerClient = 100;

struct Sample {
  long rss_kib = 0;
  long threads = 0;
  long descriptors = 0;
};

long StatusField(pid_t pid, std::string_view name) {  // "Name:   value [kB]"
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  const std::string prefix = std::string(name) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

long Descriptors(pid_t pid) {
  DIR* dir = opendir(fmt::format("/proc/{}/fd", pid).c_str());
  if (dir == nullptr) return -1;
  long count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

Sample Measure(pid_t pid) {
  return {StatusField(pid, "VmRSS"), StatusField(pid, "Threads"), Descriptors(pid)};
}

void RaiseDescriptorLimit() {  // the server inherits it
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::vector<std::size_t> ParseCounts(const std::string& text) {
  std::vector<std::size_t> counts;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    const long n = std::strtol(text.substr(at, comma - at).c_str(), nullptr, 10);
    if (n < 1 || n > 50000 || (!counts.empty() && static_cast<std::size_t>(n) <= counts.back())) {
      return {};
    }
    counts.push_back(static_cast<std::size_t>(n));
    at = comma + 1;
  }
  return counts;
}

std::string Request(std::uint8_t identifier) {
  return EncodeRequest(
      {.identifier = identifier, .user_name = "ann", .user_password = std::string(kAnn.password)},
      kSecret);
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "duo_pending: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary, ldap_url, pending = "1000,10000";
  bool http2 = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--http2") {
      http2 = true;
    } else if (i + 1 < argc && arg == "--binary") {
      binary = argv[++i];
    } else if (i + 1 < argc && arg == "--ldap-url") {
      ldap_url = argv[++i];
    } else if (i + 1 < argc && arg == "--pending") {
      pending = argv[++i];
    } else {
      return Fail("usage: duo_pending --binary PATH --ldap-url URL [--pending N,N...] [--http2]");
    }
  }
  const std::vector<std::size_t> counts = ParseCounts(pending);
  if (binary.empty() || ldap_url.empty() || counts.empty()) {
    return Fail("--binary and --ldap-url are needed; --pending takes rising counts to 50000");
  }
  RaiseDescriptorLimit();

  // The service: the fixture's certificate for 127.0.0.1, which the test-CA build trusts.
  const std::string fixtures = std::string(QUORVANE_SOURCE_DIR) + "/tests/fixtures/duo/";
  FakeHttpsServer duo({ReadFile(fixtures + "server.pem"), ReadFile(fixtures + "server.key")},
                      http2);
  bool warmed = false;  // the responder runs on the service's one thread
  duo.SetResponder([&warmed](const FakeRequest& r) {
    if (r.target == "/auth/v2/check") return FakeReply::Answer(200, kCheckOk);
    if (!warmed) {
      warmed = true;
      return FakeReply::Answer(200, kAllow);
    }
    return FakeReply::Hold();
  });

  ServerConfig config;
  config.listen = fmt::format("127.0.0.1:{}", FreePort(true));
  config.secret = kSecret;
  config.addr = ldap_url;
  config.user_dn = kUserDnTemplate;
  config.duo_enabled = true;
  config.duo_ikey = kIKey;
  config.duo_skey = kSKey;
  config.duo_api_host = fmt::format("127.0.0.1:{}", duo.Port());
  // Every push is held, so the bound on requests in flight must hold them all.
  config.max_in_flight = std::to_string(counts.back() + 16);
  TempDir dir;
  ProcessOptions options;
  options.args = {"-c", dir.Write("quorvane.gcfg", ConfigText(config))};
  options.cwd = dir.Path();
  Child server(binary, options);
  if (!server.WaitFor("Starting server on", std::chrono::seconds(60))) {
    return Fail("the server did not start: " + Redact(server.Err(), KnownSecrets(config)));
  }
  const int port = std::stoi(config.listen.substr(config.listen.rfind(':') + 1));

  // The warm-up: one push answered, so that the HTTPS client, TLS and the shards are set up
  // before the first measurement.
  {
    RadiusClient client(port);
    client.Send(Request(0));
    const auto reply = client.Receive(std::chrono::seconds(30));
    if (!reply || reply->at(0) != 2) return Fail("the warm-up request was not accepted");
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let the warm-up's frees settle
  const Sample before = Measure(server.Pid());
  const std::size_t answered = 2;  // the check and the warm-up push

  std::vector<std::unique_ptr<RadiusClient>> clients;
  std::size_t sent = 0;
  std::size_t previous = 0;
  Sample last = before;
  for (const std::size_t count : counts) {
    while (sent < count) {
      // One client socket at a time; a datagram that the server's receive buffer dropped is
      // sent again (the server drops a copy of a request already in progress).
      clients.push_back(std::make_unique<RadiusClient>(port));
      const std::size_t batch = std::min(kPerClient, count - sent);
      std::vector<std::string> datagrams;
      for (std::size_t id = 0; id < batch; ++id) datagrams.push_back(Request(id));
      bool arrived = false;
      for (int attempt = 0; attempt < 5 && !arrived; ++attempt) {
        for (const std::string& d : datagrams) clients.back()->Send(d);
        arrived = duo.WaitForRequests(answered + sent + batch, std::chrono::seconds(10));
      }
      if (!arrived) return Fail(fmt::format("pushes stopped arriving after {}", sent));
      sent += batch;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // allocations of the last batch
    const Sample now = Measure(server.Pid());
    const double per_push = static_cast<double>(now.rss_kib - before.rss_kib) / count;
    const double step = static_cast<double>(now.rss_kib - last.rss_kib) / (count - previous);
    // The aims for a pending push: 64 KiB over HTTP/1.1, 16 KiB over HTTP/2.
    std::printf("%-8s %8zu %10ld %10ld %9.1f %9.1f %7d %7ld %7ld %7ld %7ld %8zu\n",
                http2 ? "HTTP/2" : "HTTP/1.1", count, before.rss_kib, now.rss_kib, per_push, step,
                http2 ? 16 : 64, before.threads, now.threads, before.descriptors,
                now.descriptors, duo.Connections());
    std::fflush(stdout);
    last = now;
    previous = count;
  }
  server.Kill(SIGKILL);
  return 0;
}
