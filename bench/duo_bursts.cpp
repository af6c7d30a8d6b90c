// Two bursts of Access-Requests against the server binary under a descriptor limit, with a Duo
// service over HTTP/1.1 that answers each push after a hold and a directory that answers each
// bind after a delay: what idle Duo connections left by the first burst do to the second. It
// starts the test-CA build of the server with RLIMIT_NOFILE at --open-files, the service and
// the directory in this process, sends each burst as a NAS does (distinct requests that pass
// the password check, each sent again every 2 s while unanswered, four copies in all, then a
// last wait), and prints one row per burst: requests accepted, rejected and left unanswered,
// the server's peak descriptors and peak connections to the service during the burst, its
// connections to the service and descriptors once the burst is over, and the drop lines
// ("Dropped N requests: ...") and rejects for want of a descriptor the server logged.
//
//   duo_bursts --binary PATH [--open-files 1024] [--burst 800] [--bursts 2] [--hold-ms 6000]
//              [--bind-delay-ms 1000]
//
// Everything started here is stopped (by PID, or with this process) when it ends.
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/fake_https.h"
#include "support/fake_ldap.h"
#include "support/nas.h"
#include "support/process.h"
#include "support/quorvane_server.h"
#include "support/radius_client.h"
#include "support/slapd.h"

namespace {

using namespace quorvane::testing;
using std::chrono::milliseconds;

constexpr std::string_view kSecret = "bench-fake-radius-secret";
constexpr const char* kIKey = "DIFAKEBENCHINTEGRATION";
constexpr const char* kSKey = "fake-bench-duo-secret-key-0123456789abcd";
constexpr const char* kCheckOk = R"({"stat":"OK","response":{"time":1357020061}})";
constexpr const char* kAllow = R"({"stat":"OK","response":{"result":"allow","status":"allow"}})";
constexpr std::size_t kPerClient = 100;

// The largest figures seen while it runs, sampled every 20 ms on a thread of its own.
class PeakSampler {
 public:
  PeakSampler(pid_t pid, int duo_port) : pid_(pid), duo_port_(duo_port) {
    thread_ = std::thread([this] {
      while (!stop_) {
        descriptors_ = std::max(descriptors_.load(), FiguresOf(pid_).descriptors);
        connections_ = std::max(connections_.load(), TcpConnectionsTo(pid_, duo_port_));
        std::this_thread::sleep_for(milliseconds(20));
      }
    });
  }
  ~PeakSampler() {
    stop_ = true;
    thread_.join();
  }
  int Descriptors() const { return descriptors_; }
  int Connections() const { return connections_; }

 private:
  pid_t pid_;
  int duo_port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> descriptors_{0};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

std::size_t CountOf(const std::string& text, std::string_view what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// The N of every "Dropped N requests: " line, summed.
std::size_t DroppedTold(const std::string& err) {
  constexpr std::string_view kLine = "Dropped ";
  std::size_t sum = 0;
  for (std::size_t at = err.find(kLine); at != std::string::npos; at = err.find(kLine, at + 1)) {
    const std::size_t end = err.find(" requests: ", at);
    if (end == std::string::npos || err.find('\n', at) < end) continue;
    sum += std::strtoul(err.c_str() + at + kLine.size(), nullptr, 10);
  }
  return sum;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "duo_bursts: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary;
  long open_files = 1024, burst = 800, bursts = 2, hold_ms = 6000, bind_delay_ms = 1000;
  const struct {
    std::string_view name;
    long* value;
  } flags[] = {{"--open-files", &open_files},
               {"--burst", &burst},
               {"--bursts", &bursts},
               {"--hold-ms", &hold_ms},
               {"--bind-delay-ms", &bind_delay_ms}};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    bool known = false;
    if (arg == "--binary" && i + 1 < argc) {
      binary = argv[++i];
      known = true;
    }
    for (const auto& flag : flags) {
      if (!known && arg == flag.name && i + 1 < argc) {
        *flag.value = std::strtol(argv[++i], nullptr, 10);
        known = true;
      }
    }
    if (!known) {
      return Fail(
          "usage: duo_bursts --binary PATH [--open-files N] [--burst N] [--bursts N] "
          "[--hold-ms MS] [--bind-delay-ms MS]");
    }
  }
  if (binary.empty() || open_files < 64 || burst < 1 || burst > 25600 || bursts < 1 ||
      bursts > 10 || hold_ms < 0 || bind_delay_ms < 0) {
    return Fail("--binary is needed; --burst 1..25600, --bursts 1..10, --open-files 64 or more");
  }

  const std::string fixtures = std::string(QUORVANE_SOURCE_DIR) + "/tests/fixtures/duo/";
  FakeHttpsServer duo({ReadFile(fixtures + "server.pem"), ReadFile(fixtures + "server.key")});
  duo.SetResponder([hold = milliseconds(hold_ms)](const FakeRequest& r) {
    if (r.target == "/auth/v2/check") return FakeReply::Answer(200, kCheckOk);
    return FakeReply::AnswerAfter(hold, 200, kAllow);
  });
  FaultyDirectory directory;
  directory.SetDelay(milliseconds(bind_delay_ms));

  ServerConfig config;
  config.listen = fmt::format("127.0.0.1:{}", FreePort(true));
  config.secret = kSecret;
  config.addr = directory.Url();
  config.user_dn = kUserDnTemplate;
  config.duo_enabled = true;
  config.duo_ikey = kIKey;
  config.duo_skey = kSKey;
  config.duo_api_host = fmt::format("127.0.0.1:{}", duo.Port());
  TempDir dir;
  ProcessOptions options;
  options.args = {"-c", dir.Write("quorvane.gcfg", ConfigText(config))};
  options.cwd = dir.Path();
  options.open_files = static_cast<unsigned long>(open_files);
  Child server(binary, options);
  if (!server.WaitFor("Starting server on", std::chrono::seconds(60))) {
    return Fail("the server did not start: " + Redact(server.Err(), KnownSecrets(config)));
  }
  const int port = std::stoi(config.listen.substr(config.listen.rfind(':') + 1));

  std::printf("%-6s %6s %8s %8s %10s %9s %10s %10s %9s %8s %8s\n", "burst", "sent", "accepted",
              "rejected", "unanswered", "peak-fds", "peak-conns", "idle-conns", "fds-after",
              "dropped", "emfile");
  std::size_t told_before = 0, emfile_before = 0;
  for (long b = 1; b <= bursts; ++b) {
    std::vector<std::unique_ptr<RadiusClient>> clients;
    std::vector<NasRequest> requests;
    for (long i = 0; i < burst; ++i) {
      if (i % kPerClient == 0) clients.push_back(std::make_unique<RadiusClient>(port));
      requests.push_back({clients.back().get(),
                          EncodeRequest({.identifier = static_cast<std::uint8_t>(i % kPerClient),
                                         .user_name = "ann",
                                         .user_password = std::string(kAnn.password)},
                                        kSecret)});
    }
    Nas nas(std::move(requests), {.last_wait = std::chrono::seconds(30)});
    std::size_t accepted = 0, rejected = 0, unanswered = 0;
    int peak_fds = 0, peak_conns = 0;
    {
      PeakSampler peaks(server.Pid(), duo.Port());
      nas.Exchange();
      peak_fds = peaks.Descriptors();
      peak_conns = peaks.Connections();
    }
    for (std::size_t i = 0; i < nas.Size(); ++i) {
      const std::vector<std::string>& replies = nas.Replies(i);
      if (replies.empty()) {
        ++unanswered;
      } else if (static_cast<unsigned char>(replies.front()[0]) == 2) {
        ++accepted;
      } else {
        ++rejected;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the drop lines' second passes
    const std::string out = server.Out();
    const std::string err = server.Err();
    const std::size_t told = DroppedTold(err);
    const std::size_t emfile = CountOf(out, "Too many open files");
    std::printf("%-6ld %6ld %8zu %8zu %10zu %9d %10d %10d %9d %8zu %8zu\n", b, burst, accepted,
                rejected, unanswered, peak_fds, peak_conns,
                TcpConnectionsTo(server.Pid(), duo.Port()), FiguresOf(server.Pid()).descriptors,
                told - told_before, emfile - emfile_before);
    std::fflush(stdout);
    told_before = told;
    emfile_before = emfile;
  }
  server.Kill(SIGKILL);
  return 0;
}
