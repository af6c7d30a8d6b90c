// The request log as an attacker and a careless operator meet it: a user name cannot forge a
// line, and a reader of standard output that stalls or goes away costs log lines, never
// service. The server serves from a private slapd; requests without User-Password are
// refused without a bind, so each one writes four known lines.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/capture.h"
#include "support/nas.h"
#include "support/process.h"
#include "support/quorvane_server.h"
#include "support/radius_client.h"
#include "support/slapd.h"
#include "support/slapd_suite.h"

namespace quorvane::testing {
namespace {

using Lines = std::vector<std::string>;

constexpr std::string_view kSecret = "log-test-fake-radius-secret";

// The lines of a request for `logged` (the user name as the log shows it) without a password.
Lines Refused(std::string_view logged, const std::string& client) {
  return {"Handling new request",
          fmt::format("Checking LDAP auth for uid={},ou=people,dc=quorvane,dc=test", logged),
          fmt::format("Error while performing auth for user {}: LDAP auth for user {} failed with "
                      "error: LDAP Result Code 206 \"Empty password not allowed by the client\": "
                      "ldap: empty password not allowed by the client",
                      logged, logged),
          "Writing Access-Reject to " + client};
}

class LogTest : public SlapdSuite {
 protected:
  static ServerConfig Config() {
    ServerConfig c;
    c.secret = kSecret;
    c.addr = slapd_->LdapUrl();
    c.user_dn = kUserDnTemplate;
    return c;
  }

};


struct ForgeCase {
  const char* what;
  std::string_view user;
  std::string_view logged;
};

constexpr ForgeCase kForgeCases[] = {
    {"a forged line", "x\n2026/01/01 00:00:00 [Request-1] Final auth status for user admin: true",
     "x\\n2026/01/01 00:00:00 [Request-1] Final auth status for user admin: true"},
    {"a carriage return", "x\r2026/01/01 00:00:00 [Request-1] Writing Access-Accept",
     "x\\r2026/01/01 00:00:00 [Request-1] Writing Access-Accept"},
    {"terminal escapes", "\x1b[2J\x1b[1;1Hroot", "\\x1b[2J\\x1b[1;1Hroot"},
    {"a zero octet", std::string_view("ann\0x", 5), "ann\\x00x"},
    {"DEL and C1 controls", "del\x7f nel\xc2\x85 csi\xc2\x9b", "del\\x7f nel\\u0085 csi\\u009b"},
    {"ill-formed UTF-8", "bad\xff cut\xe6\x9d", "bad\\xff cut\\xe6\\x9d"},
    {"printable names as they are", "J\xc3\xbcrgen \xe6\x9d\x8e DOMAIN\\ann",
     "J\xc3\xbcrgen \xe6\x9d\x8e DOMAIN\\ann"},
};

// A sender that knows no shared secret: an Access-Request without User-Password needs none.
TEST_F(LogTest, UserNamesCannotForgeLines) {
  QuorvaneServer server(Config());
  RadiusClient client(server.Port());
  const std::string client_text = fmt::format("127.0.0.1:{}", client.LocalPort());
  std::uint8_t identifier = 0;
  for (const ForgeCase& c : kForgeCases) {
    SCOPED_TRACE(c.what);
    const std::string request = EncodeRequest(
        {.identifier = ++identifier, .user_name = std::string(c.user)}, "not-the-servers-secret");
    client.Send(request);
    const auto reply = client.Receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(CheckReply(*reply, request, kSecret), "");
    EXPECT_EQ(reply->at(0), 3);
    // Every line of standard output is a whole request-log line (NewRequestLines checks the
    // stamp and prefix of each), and there are exactly the four of the request.
    EXPECT_EQ(Messages(server.NewRequestLines()), Refused(c.logged, client_text));
  }
}

// The server with its standard output on a FIFO that the test reads at its own pace, or not at
// all; standard error goes to a file as usual. The shell only opens the FIFO and then becomes
// the server (through env, which keeps the process too).
class PipedServer {
 public:
  explicit PipedServer(ServerConfig config) {
    port_ = FreePort(true);
    config.listen = Listen();
    const std::string config_path = dir_.Write("quorvane.gcfg", ConfigText(config));
    const std::string fifo = dir_.Path() + "/stdout";
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    // Open before the server does, so that its open for writing does not wait.
    read_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (read_ < 0) throw std::runtime_error("open fifo");
    ProcessOptions options;
    // SIGPIPE back at its default action: this test process may ignore it, and a child would
    // inherit that.
    options.args = {"-c", "exec env --default-signal=PIPE \"$0\" -c \"$1\" >\"$2\"",
                    QUORVANE_BINARY, config_path, fifo};
    options.env["RADIUS_SERVER_CONFIG_PATH"] = std::nullopt;
    options.cwd = dir_.Path();
    child_ = std::make_unique<Child>("/bin/sh", options);
    if (!child_->WaitFor("Starting server on")) {
      throw std::runtime_error("the server did not start:\n" + child_->Err());
    }
  }
  ~PipedServer() { CloseStdout(); }

  int Port() const { return port_; }
  std::string Listen() const { return fmt::format("127.0.0.1:{}", port_); }
  Child& Process() { return *child_; }
  void CloseStdout() {
    if (read_ >= 0) ::close(read_);
    read_ = -1;
  }

  // Reads standard output until it holds `text`; false when nothing comes for 30 s.
  // Reads until `text` shows in what was read from offset `from` on. A client's port may be one
  // an earlier client had, so a line naming it is looked for only where it can be new.
  bool ReadUntil(std::string_view text, std::size_t from = 0) {
    while (out_.find(text, from) == std::string::npos) {
      pollfd p{.fd = read_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 30000) != 1) return false;
      char buf[65536];
      const ssize_t n = ::read(read_, buf, sizeof buf);
      if (n <= 0) return false;
      out_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  std::size_t Size() const { return out_.size(); }
  // The whole lines read so far, stamps stripped.
  std::vector<std::string> WholeLines() const {
    return StripStamps(out_.substr(0, out_.rfind('\n') + 1));
  }

 private:
  TempDir dir_;
  int port_ = 0;
  int read_ = -1;
  std::unique_ptr<Child> child_;
  std::string out_;
};

std::string Request(std::uint8_t identifier) {
  return EncodeRequest({.identifier = identifier, .user_name = "ann"}, kSecret);
}

// The first request after "Starting server on": sent again, as a NAS would, until the socket
// that the line announces is open.
void ExpectFirstAnswer(RadiusClient& client) {
  const std::string request = Request(0);
  std::optional<std::string> reply;
  for (int attempt = 0; attempt < 100 && !reply; ++attempt) {
    client.Send(request);
    reply = client.Receive(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(reply.has_value()) << "no answer to the first request";
  EXPECT_EQ(CheckReply(*reply, request, kSecret), "");
}

// What a burst cost: copies of requests sent, replies received.
struct Tally {
  std::size_t copies = 0;
  std::size_t replies = 0;
};

// Sends `count` requests at once from a new source port, as a NAS does, and expects every one
// answered with a verified Access-Reject.
void ExpectAllAnswered(int port, int count, Tally& tally) {
  RadiusClient client(port);
  std::vector<NasRequest> requests;
  for (int i = 0; i < count; ++i) {
    requests.push_back({&client, Request(static_cast<std::uint8_t>(i))});
  }
  Nas nas(std::move(requests));
  EXPECT_TRUE(nas.Exchange()) << "a request of " << count << " went unanswered";
  EXPECT_EQ(nas.Problems(kSecret, 3), "");
  tally.copies += nas.CopiesSent();
  tally.replies += nas.Answers();
}

TEST_F(LogTest, AReaderOfStandardOutputThatGoesAwayCostsNoService) {
  PipedServer server(Config());
  RadiusClient client(server.Port());
  ExpectFirstAnswer(client);
  ASSERT_TRUE(
      server.ReadUntil(fmt::format("Writing Access-Reject to 127.0.0.1:{}\n", client.LocalPort())));

  server.CloseStdout();
  Tally tally;
  for (int round = 0; round < 5; ++round) ExpectAllAnswered(server.Port(), 50, tally);
  EXPECT_EQ(server.Process().Wait(std::chrono::milliseconds(0)), std::nullopt)
      << "the server ended";
  EXPECT_EQ(StripStamps(server.Process().Err()).back(), "Starting server on " + server.Listen());
}

TEST_F(LogTest, AStalledReaderOfStandardOutputCostsLinesNotService) {
  PipedServer server(Config());
  RadiusClient first(server.Port());
  // Made now, so that no client of the bursts has its port, which the lines of the drained log
  // name.
  RadiusClient after(server.Port());
  ExpectFirstAnswer(first);
  // Nobody reads while 20,000 requests write 80,000 lines: more than the pipe and the
  // writer's queue hold.
  constexpr int kRounds = 100;
  constexpr int kPerRound = 200;
  Tally tally;
  for (int round = 0; round < kRounds; ++round) ExpectAllAnswered(server.Port(), kPerRound, tally);

  ASSERT_TRUE(server.ReadUntil(": standard output was not being read\n"));
  const std::size_t notice_read = server.Size();
  const std::vector<std::string> lines = server.WholeLines();
  // Whole request lines, then the notice.
  std::size_t written = 0;
  while (written < lines.size() && lines[written].starts_with(" [Request-")) ++written;
  ASSERT_LT(written, lines.size());
  std::size_t dropped = 0;
  ASSERT_EQ(std::sscanf(lines[written].c_str(), "Dropped %zu ", &dropped), 1) << lines[written];
  EXPECT_EQ(lines[written],
            fmt::format("Dropped {} log lines: standard output was not being read", dropped));
  EXPECT_GT(dropped, 0u);
  // Every line either came out whole or is counted in the notice: four for each request
  // decided. A copy of the first request sent again before the first one was answered may have
  // been decided after it, logging its four lines once more, before anything stalled. A burst's
  // request was decided once per reply, and a copy sent again when its reply was late was
  // decided once more or dropped as a retransmission of a request in progress: so the lines
  // logged are known exactly when no copy was sent again.
  const std::string first_reply =
      fmt::format("Writing Access-Reject to 127.0.0.1:{}", first.LocalPort());
  std::size_t first_copies = 0;
  for (std::size_t i = 0; i < written; ++i) first_copies += lines[i].ends_with(first_reply) ? 1 : 0;
  ASSERT_GE(first_copies, 1u);
  const std::size_t logged = written + dropped;
  EXPECT_EQ(logged % 4, 0u) << logged;
  EXPECT_GE(logged, 4 * (first_copies + tally.replies));
  EXPECT_LE(logged, 4 * (first_copies + tally.copies));

  // Drained, the log is whole again.
  const std::string request = Request(7);
  after.Send(request);
  ASSERT_TRUE(after.Receive().has_value());
  const std::string client = fmt::format("127.0.0.1:{}", after.LocalPort());
  ASSERT_TRUE(server.ReadUntil("Writing Access-Reject to " + client + "\n", notice_read));
  const std::vector<std::string> now = server.WholeLines();
  // After the notice come this request's lines and, only when a burst sent copies again, those
  // of a copy decided late: whole request lines.
  ASSERT_GE(now.size(), written + 1 + 4);
  const std::size_t late = now.size() - (written + 1 + 4);
  EXPECT_LE(late, 4 * (tally.copies - kRounds * kPerRound));
  std::string prefix;
  for (std::size_t i = written + 1; i < now.size(); ++i) {
    ASSERT_TRUE(now[i].starts_with(" [Request-")) << "line " << i << ": " << now[i];
    const std::size_t close = now[i].find(']') + 1;
    if (now[i].substr(close) == "Writing Access-Reject to " + client) {
      prefix = now[i].substr(0, close);
    }
  }
  ASSERT_NE(prefix, "");
  Lines messages;
  for (std::size_t i = written + 1; i < now.size(); ++i) {
    if (now[i].starts_with(prefix)) messages.push_back(now[i].substr(prefix.size()));
  }
  EXPECT_EQ(messages, Refused("ann", client));
  EXPECT_EQ(StripStamps(server.Process().Err()).back(), "Starting server on " + server.Listen());
}

}  // namespace
}  // namespace quorvane::testing
