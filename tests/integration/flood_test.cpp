// A bounded flood and soak of the serving binary: for a fixed time, malformed and unauthentic
// datagrams at a steady rate beside valid requests from several clients that retransmit as a
// NAS does. Every valid request must get exactly one correct reply (a second only ever after a
// retransmission), no junk may be answered, and once the load ends the server's descriptors,
// threads and resident memory must be back near where they were. Speed is not checked here
// (bench/ measures it); the figures are printed.
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/hex.h"
#include "support/process.h"
#include "support/quorvane_server.h"
#include "support/radius_client.h"
#include "support/slapd.h"

namespace quorvane::testing {
namespace {

constexpr std::string_view kSecret = "e2e-fake-radius-secret";
constexpr std::string_view kWrongPassword = "not-anns-password";
constexpr auto kLoadTime = std::chrono::seconds(3);
constexpr int kClients = 4;
constexpr int kJunkPerBurst = 20;  // one burst every 5 ms: 4,000 per second
constexpr auto kRetransmitAfter = std::chrono::seconds(2);  // as NAS software is set, or slower
constexpr int kTries = 4;

// The junk, in turn: what the acceptance rules drop before any directory work.
std::string Junk(int kind, std::mt19937& random) {
  const std::string header = Unhex("01 00 0014 00112233445566778899aabbccddeeff");
  switch (kind % 8) {
    case 0: {  // random octets of a random size
      std::string octets(random() % 64, '\0');
      for (char& c : octets) c = static_cast<char>(random());
      return octets;
    }
    case 1:
      return header.substr(0, 19);  // shorter than a header
    case 2:
      return Unhex("01 04 0015 00112233445566778899aabbccddeeff");  // Length above the size
    case 3:
      return Unhex("01 06 0016 00112233445566778899aabbccddeeff 0101");  // attribute Length 1
    case 4:
      return Unhex("63 03 0014 00112233445566778899aabbccddeeff");  // no such code
    case 5:
      return Unhex("02 03 0014 00112233445566778899aabbccddeeff");  // a reply's code
    case 6: {  // well-formed, with a Message-Authenticator that does not verify
      std::string signed_request = EncodeRequest({.identifier = static_cast<std::uint8_t>(random()),
                                                  .user_name = "ann",
                                                  .user_password = "ann-password",
                                                  .message_authenticator = true},
                                                 kSecret);
      signed_request.back() ^= 1;
      return signed_request;
    }
    default:
      return std::string(4097, '\x01');  // beyond the largest datagram
  }
}

struct ClientTally {
  int requests = 0;
  int retransmissions = 0;
  int answered = 0;
  int lost = 0;
  int wrong = 0;  // a reply that does not verify or has the wrong code
  int extra = 0;  // a reply beyond the first to one request
};

// One NAS: a request at a time, each retransmitted unchanged when its reply is late.
ClientTally RunClient(int port, int index, std::chrono::steady_clock::time_point end) {
  RadiusClient client(port);
  std::mt19937 random(static_cast<unsigned>(index));
  ClientTally tally;
  for (std::uint8_t id = 0; std::chrono::steady_clock::now() < end; ++id) {
    const bool right = random() % 2 == 0;
    std::string authenticator(16, '\0');
    for (char& c : authenticator) c = static_cast<char>(random());
    const std::string request =
        EncodeRequest({.identifier = id,
                       .authenticator = authenticator,
                       .user_name = "ann",
                       .user_password = std::string(right ? "ann-password" : kWrongPassword)},
                      kSecret);
    ++tally.requests;
    bool answered = false;
    for (int attempt = 0; attempt < kTries && !answered; ++attempt) {
      if (attempt > 0) ++tally.retransmissions;
      client.Send(request);
      const auto deadline = std::chrono::steady_clock::now() + kRetransmitAfter;
      while (!answered) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const auto reply = client.Receive(left);
        if (!reply) break;
        if (static_cast<std::uint8_t>(reply->at(1)) != id) {
          ++tally.extra;  // a late reply to an earlier request
          continue;
        }
        answered = true;
        if (CheckReply(*reply, request, kSecret) != "" || reply->at(0) != (right ? 2 : 3)) {
          ++tally.wrong;
        }
      }
    }
    if (answered) {
      ++tally.answered;
    } else {
      ++tally.lost;
    }
  }
  // A reply to the last request still on its way would show here.
  while (client.Receive(std::chrono::milliseconds(0))) ++tally.extra;
  return tally;
}

// Under AddressSanitizer the server's freed memory waits in a quarantine (256 MiB by default)
// that is resident but not held by the server; the server started while this lives gets a
// small one, so that its RSS shows what it holds.
class SmallSanitizerQuarantine {
 public:
  SmallSanitizerQuarantine() {
#if defined(__SANITIZE_ADDRESS__)
    const char* options = std::getenv("ASAN_OPTIONS");
    if (options != nullptr) saved_ = options;
    const std::string small = saved_ ? *saved_ + ":quarantine_size_mb=4" : "quarantine_size_mb=4";
    ::setenv("ASAN_OPTIONS", small.c_str(), 1);
#endif
  }
  ~SmallSanitizerQuarantine() {
#if defined(__SANITIZE_ADDRESS__)
    if (saved_) {
      ::setenv("ASAN_OPTIONS", saved_->c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
#endif
  }
  SmallSanitizerQuarantine(const SmallSanitizerQuarantine&) = delete;
  SmallSanitizerQuarantine& operator=(const SmallSanitizerQuarantine&) = delete;

 private:
  [[maybe_unused]] std::optional<std::string> saved_;
};

std::unique_ptr<QuorvaneServer> StartServer(const ServerConfig& config) {
  SmallSanitizerQuarantine quarantine;
  return std::make_unique<QuorvaneServer>(config, std::vector{std::string(kWrongPassword)});
}

TEST(FloodTest, JunkBesideRetransmittingClientsLosesNothingAndLeavesNothing) {
  Slapd slapd;
  ServerConfig config;
  config.secret = kSecret;
  config.addr = slapd.LdapUrl();
  config.user_dn = kUserDnTemplate;
  const std::unique_ptr<QuorvaneServer> started = StartServer(config);
  QuorvaneServer& server = *started;

  // The baseline once the server has served: its pool and lazily made descriptors exist.
  {
    RadiusClient warm(server.Port());
    const std::string request = EncodeRequest(
        {.identifier = 1, .user_name = "ann", .user_password = "ann-password"}, kSecret);
    warm.Send(request);
    const auto reply = warm.Receive();
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(CheckReply(*reply, request, kSecret), "");
  }
  const ProcessFigures before = FiguresOf(server.Pid());

  const auto end = std::chrono::steady_clock::now() + kLoadTime;
  std::vector<ClientTally> tallies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(
        [&tallies, &server, i, end] { tallies[i] = RunClient(server.Port(), i, end); });
  }
  RadiusClient junk(server.Port());
  std::mt19937 random(7);
  long junk_sent = 0;
  for (int burst = 0; std::chrono::steady_clock::now() < end; ++burst) {
    for (int i = 0; i < kJunkPerBurst; ++i, ++junk_sent) junk.Send(Junk(i + burst, random));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the junk's pace, not a wait
  }
  for (std::thread& t : clients) t.join();
  const ProcessFigures after = FiguresOf(server.Pid());

  ClientTally total;
  for (const ClientTally& t : tallies) {
    total.requests += t.requests;
    total.retransmissions += t.retransmissions;
    total.answered += t.answered;
    total.lost += t.lost;
    total.wrong += t.wrong;
    total.extra += t.extra;
  }
  std::printf(
      "flood for %llds: junk sent %ld; valid requests %d (retransmissions %d), answered %d, "
      "lost %d, wrong %d, extra replies %d\n"
      "descriptors %d -> %d, threads %d -> %d, RSS %ld KiB -> %ld KiB\n",
      static_cast<long long>(kLoadTime.count()), junk_sent, total.requests, total.retransmissions,
      total.answered, total.lost, total.wrong, total.extra, before.descriptors, after.descriptors,
      before.threads, after.threads, before.rss_kib, after.rss_kib);

  EXPECT_GT(total.requests, 0);
  EXPECT_EQ(total.lost, 0);
  EXPECT_EQ(total.wrong, 0);
  EXPECT_LE(total.extra, total.retransmissions) << "a reply came twice without a retransmission";
  EXPECT_EQ(junk.Receive(std::chrono::milliseconds(0)), std::nullopt) << "junk was answered";
  // Every request is over when its reply has come, and a directory connection closes before
  // the reply goes out; a little slack for descriptors and threads of the runtime's own.
  EXPECT_LE(after.descriptors, before.descriptors + 2);
  EXPECT_LE(after.threads, before.threads + 2);
  // Freed memory need not go back to the system at once; a leak per request would show as
  // far more than this over thousands of requests.
  EXPECT_LE(after.rss_kib, before.rss_kib + 64 * 1024);
}

}  // namespace
}  // namespace quorvane::testing
