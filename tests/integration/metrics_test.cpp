// The Prometheus endpoint through the binary: after a known sequence of requests a scrape
// shows exactly the counts expected (accepts, rejects, each drop reason, the directory checks
// and a directory marked down), in the text format.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/quorvane_server.h"
#include "support/radius_client.h"
#include "support/slapd.h"
#include "support/slapd_suite.h"

namespace quorvane::testing {
namespace {

constexpr std::string_view kSecret = "metrics-fake-radius-secret";

// The body of GET /metrics on 127.0.0.1:`port`, read to the end of the connection.
std::string Scrape(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: q\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[65536];
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        response.append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
  ::close(fd);
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response.substr(0, 200);
  const std::size_t body = response.find("\r\n\r\n");
  return body == std::string::npos ? "" : response.substr(body + 4);
}

// Every sample of a scrape by its name and labels as written: "a_total{x=\"y\"}" -> value.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() == '#') continue;
    const std::size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

class MetricsTest : public SlapdSuite {};

TEST_F(MetricsTest, AScrapeShowsExactlyWhatTheServerDid) {
  const int metrics_port = FreePort(false);
  const int closed_port = FreePort(false);  // nobody listens: the first directory is down
  ServerConfig config;
  config.secret = kSecret;
  config.clients = "127.0.0.1";
  config.addr = fmt::format("ldap://127.0.0.1:{} {}", closed_port, slapd_->LdapUrl());
  config.user_dn = kUserDnTemplate;
  config.more_text = fmt::format("[Metrics]\nListen = 127.0.0.1:{}\n", metrics_port);
  QuorvaneServer server(config);
  EXPECT_TRUE(
      server.WaitForOutput(fmt::format("Starting metrics server on 127.0.0.1:{}\n", metrics_port)));

  // Each request sent once, as the counts are to be exact: a copy would count as a duplicate
  // or a request of its own. Loopback loses no datagram; the wait for the reply is long.
  RadiusClient client(server.Port());
  for (const auto& [identifier, password, code] :
       {std::tuple{1, "ann-password", 2}, std::tuple{2, "not-anns-password", 3}}) {
    const std::string request =
        EncodeRequest({.identifier = static_cast<std::uint8_t>(identifier),
                       .user_name = "ann",
                       .user_password = std::string(password)},
                      kSecret);
    client.Send(request);
    const auto reply = client.Receive(std::chrono::seconds(60));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(CheckReply(*reply, request, kSecret), "");
    EXPECT_EQ(reply->at(0), code);
  }
  server.NewRequestLines(2);

  // Three drops, each of its own reason: junk, a source outside Clients, the wrong secret.
  client.Send("junk");
  RadiusClient outside(server.Port(), "127.0.0.1", "127.0.0.2");
  outside.Send(EncodeRequest({.identifier = 3, .user_name = "ann"}, kSecret));
  client.Send(EncodeRequest({.identifier = 4, .user_name = "ann", .message_authenticator = true},
                            "another-fake-secret"));

  const std::string down = fmt::format("ldap://127.0.0.1:{}", closed_port);
  const std::string up = slapd_->LdapUrl();
  const std::map<std::string, double> want = {
      {R"(quorvane_requests_total{code="access-request",client="default"})", 2},
      {R"(quorvane_replies_total{code="accept",client="default"})", 1},
      {R"(quorvane_replies_total{code="reject",client="default"})", 1},
      {R"(quorvane_replies_total{code="challenge",client="default"})", 0},
      {R"(quorvane_dropped_total{reason="malformed"})", 1},
      {R"(quorvane_dropped_total{reason="unknown-client"})", 1},
      {R"(quorvane_dropped_total{reason="bad-authenticator"})", 1},
      {R"(quorvane_dropped_total{reason="duplicate"})", 0},
      {R"(quorvane_decision_seconds_count)", 2},
      {fmt::format(R"(quorvane_directory_checks_total{{server="{}",kind="start-up",outcome="error"}})", down), 1},
      {fmt::format(R"(quorvane_directory_checks_total{{server="{}",kind="start-up",outcome="accept"}})", up), 1},
      {fmt::format(R"(quorvane_directory_checks_total{{server="{}",kind="password",outcome="accept"}})", up), 1},
      {fmt::format(R"(quorvane_directory_checks_total{{server="{}",kind="password",outcome="refuse"}})", up), 1},
      {fmt::format(R"(quorvane_directory_checks_total{{server="{}",kind="password",outcome="error"}})", down), 0},
      {fmt::format(R"(quorvane_directory_connections_total{{server="{}",how="opened"}})", up), 3},
      {fmt::format(R"(quorvane_directory_up{{server="{}"}})", down), 0},
      {fmt::format(R"(quorvane_directory_up{{server="{}"}})", up), 1},
      {R"(quorvane_build_info{version="v0.0.2"})", 1},
      {R"(quorvane_in_flight)", 0},
  };
  // A reply is counted once sent, a drop once its datagram is read: scraped until the counts
  // are all there (bounded), then compared whole.
  std::map<std::string, double> got;
  for (int attempt = 0; attempt < 200; ++attempt) {
    got = Samples(Scrape(metrics_port));
    bool all = true;
    for (const auto& [sample, value] : want) all = all && got[sample] >= value;
    if (all) break;
    ::usleep(50000);
  }
  for (const auto& [sample, value] : want) {
    ASSERT_TRUE(got.contains(sample)) << sample;
    EXPECT_EQ(got[sample], value) << sample;
  }
  EXPECT_GE(got["quorvane_serving_threads"], 1);
  EXPECT_GT(got["process_resident_memory_bytes"], 0);
  EXPECT_GT(got["process_open_fds"], 0);
  // No Duo, no challenges: their series are not made.
  EXPECT_FALSE(got.contains("quorvane_duo_pending"));

  // Prometheus's own Python client reads the whole text (Debian's python3-prometheus-client).
  ProcessOptions parse;
  parse.args = {"-c",
                "import sys\n"
                "from prometheus_client.parser import text_string_to_metric_families\n"
                "families = list(text_string_to_metric_families(sys.stdin.read()))\n"
                "print(len(families))\n"};
  parse.stdin_data = Scrape(metrics_port);
  const ProcessResult parsed = RunProgram("/usr/bin/python3", parse);
  EXPECT_EQ(parsed.exit_status, 0) << parsed.err;
  EXPECT_GT(std::stoi(parsed.out.empty() ? "0" : parsed.out), 10) << parsed.out;
}

}  // namespace
}  // namespace quorvane::testing
