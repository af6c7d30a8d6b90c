// The binary short of memory: under an address-space cap from its start, and with a cap set on
// the serving process while Duo pushes pile up. Out of memory, a request is dropped unanswered
// (its client retransmits), never rejected; a failure outside the requests ends the process
// with its line and exit status 1, never abort(). Release builds only: the sanitizers reserve
// more address space than any cap here allows.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_duo.h"
#include "support/nas.h"
#include "support/process.h"
#include "support/quorvane_server.h"
#include "support/radius_client.h"
#include "support/slapd.h"
#include "support/slapd_suite.h"

namespace quorvane::testing {
namespace {

constexpr std::string_view kSecret = "memory-fake-radius-secret";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class MemoryTest : public SlapdSuite {
 protected:
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than a cap allows";
  }

  static std::string AccessRequest(std::uint8_t identifier) {
    return EncodeRequest({.identifier = identifier,
                          .user_name = std::string(kAnn.uid),
                          .user_password = std::string(kAnn.password)},
                         kSecret);
  }

  // The reply to `request`, sent every 3 s as a NAS retransmits, ten times at most.
  static std::optional<std::string> Ask(int port, const std::string& request) {
    RadiusClient client(port);
    std::optional<std::string> reply;
    for (int attempt = 0; attempt < 10 && !reply; ++attempt) {
      client.Send(request);
      reply = client.Receive(std::chrono::seconds(3));
    }
    return reply;
  }
};

// The last line of `text`, without its line break.
std::string LastLine(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  const std::size_t start = text.rfind('\n');
  return std::string(start == std::string_view::npos ? text : text.substr(start + 1));
}

// A log line starts with its stamp, "YYYY/MM/DD hh:mm:ss ".
bool Stamped(std::string_view line) {
  return line.size() > 20 && line[4] == '/' && line[7] == '/' && line[13] == ':' &&
         line[16] == ':';
}

// Under each cap the server serves with replies that verify, drops requests it has no memory
// for (counted on the process log), or ends start-up with its line; never anything else.
TEST_F(MemoryTest, AStartUnderAnAddressSpaceCapServesOrEndsWithItsLine) {
  ServerConfig config;
  config.secret = kSecret;
  config.addr = slapd_->LdapUrl();
  config.user_dn = kUserDnTemplate;
  TempDir dir;
  int ended = 0;
  int served = 0;
  // From a cap that leaves room for little beyond the program's libraries to one that serves
  // with every thread: the threads' stacks and their allocators' arenas take the space.
  for (unsigned long megabytes : {40, 64, 128, 256, 512, 1024, 4096}) {
    SCOPED_TRACE(fmt::format("{} MB", megabytes));
    const int port = FreePort(true);
    config.listen = fmt::format("127.0.0.1:{}", port);
    ProcessOptions options;
    options.args = {"-c", dir.Write(fmt::format("cap-{}.gcfg", megabytes), ConfigText(config))};
    options.address_space = megabytes << 20;
    Child child(QUORVANE_BINARY, options);
    RadiusClient client(port);
    const std::string request = AccessRequest(1);
    auto [reply, result] = SendUntilAnsweredOrEnded(client, request, child);
    if (reply) {
      ++served;
      EXPECT_EQ(CheckReply(*reply, request, kSecret), "");
      EXPECT_EQ(static_cast<int>(reply->at(0)), 2);
      continue;
    }
    // Serving, but short of memory for every request (a reply's Message-Authenticator, say):
    // each is dropped unanswered and counted, never answered with a reply that cannot verify.
    if (!result && child.Err().find(" requests: out of memory\n") != std::string::npos) continue;
    if (!result) result = child.Wait(std::chrono::seconds(30));
    ASSERT_TRUE(result.has_value()) << "neither served nor ended:\n" << child.Err();
    ++ended;
    EXPECT_EQ(result->exit_status, 1) << "signal " << result->signal << "\n" << result->err;
    EXPECT_TRUE(Stamped(LastLine(result->err))) << result->err;
  }
  EXPECT_GT(ended, 0);
  EXPECT_GT(served, 0);
}


// The request-log lines that tell why a request was rejected, for a failure's message.
std::string FailureLines(const std::string& out) {
  std::string lines;
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line(out.data() + start, end - start);
    if (line.find("Error while performing auth") != std::string_view::npos && lines.size() < 4000) {
      lines.append(line).append("\n");
    }
  }
  return lines;
}

long VmSizeKib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmSize:" && in >> value) return value;
  }
  return 0;
}

// Sets the soft RLIMIT_AS of `pid`, keeping its hard limit; false when the process is gone.
bool SetSoftAddressSpace(pid_t pid, rlim_t bytes) {
  rlimit limit{};
  if (::prlimit(pid, RLIMIT_AS, nullptr, &limit) != 0) return false;
  limit.rlim_cur = bytes;
  return ::prlimit(pid, RLIMIT_AS, &limit, nullptr) == 0;
}

TEST_F(MemoryTest, PushesPendingUnderACapAreDroppedNotRejectedAndServingGoesOn) {
  // Each pending push holds its TLS connection's memory. With the cap a little above what the
  // serving process has mapped, the pushes soon run out of it: those requests must be dropped
  // unanswered, never rejected, and the process must go on (or, where the failure hit a thread
  // outside the requests, end with its line and exit status 1).
  FakeDuo duo(kFakeDuoIKey, kFakeDuoSKey);
  duo.Script({{200, kDuoCheckOk}, {200, kDuoAllow}});
  duo.SetDefault({200, "", true});
  ServerConfig config;
  config.secret = kSecret;
  config.addr = slapd_->LdapUrl();
  config.user_dn = kUserDnTemplate;
  config.duo_enabled = true;
  config.duo_ikey = kFakeDuoIKey;
  config.duo_skey = kFakeDuoSKey;
  config.duo_api_host = duo.ApiHost();
  config.max_in_flight = "20000";
  config.program = QUORVANE_TEST_CA_BINARY;
  QuorvaneServer server(config);
  {
    // One push answered first, so that every thread and the HTTPS client are set up (a
    // thread's own set-up that finds no memory ends the process: it serves no request yet).
    const auto reply = Ask(server.Port(), AccessRequest(0));
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(static_cast<int>(reply->at(0)), 2);
  }
  const rlim_t mapped = static_cast<rlim_t>(VmSizeKib(server.Pid())) << 10;
  ASSERT_GT(mapped, 0u);
  ASSERT_TRUE(SetSoftAddressSpace(server.Pid(), mapped + (48u << 20)));

  // Batches of distinct requests, each sent once through a client socket of its own, as a NAS
  // sends them, until the server tells of memory it lacked, or ends.
  constexpr std::size_t kBatch = 100;
  constexpr std::size_t kMost = 3000;
  std::vector<std::unique_ptr<RadiusClient>> clients;
  std::vector<std::unique_ptr<Nas>> batches;
  auto short_of_memory = [&] {
    const std::string err = server.Err();
    return err.find("out of memory") != std::string::npos ||
           err.find("std::bad_alloc") != std::string::npos;
  };
  for (std::size_t sent = 0; sent < kMost && !short_of_memory(); sent += kBatch) {
    clients.push_back(std::make_unique<RadiusClient>(server.Port()));
    std::vector<NasRequest> requests;
    for (std::size_t id = 0; id < kBatch; ++id) {
      requests.push_back({clients.back().get(), AccessRequest(static_cast<std::uint8_t>(id))});
    }
    batches.push_back(
        std::make_unique<Nas>(std::move(requests), NasOptions{.last_wait = std::chrono::seconds(10)}));
    batches.back()->SendAll();
    duo.WaitForRequests(2 + sent + kBatch, std::chrono::seconds(2));
  }
  EXPECT_TRUE(short_of_memory()) << "the cap was never reached";

  // Where the want of memory hit what serves no single request (the HTTPS client's thread, a
  // receive that the system refused memory for), the process ends: with its line and exit
  // status 1, never by a signal, and what it answered before was no reject.
  auto ended_with_its_line = [&](std::chrono::milliseconds wait) {
    const auto result = server.Wait(wait);
    if (!result) return false;
    const std::string err = server.Err();
    EXPECT_EQ(result->exit_status, 1) << "signal " << result->signal << "\n" << err;
    EXPECT_TRUE(Stamped(LastLine(err))) << err;
    for (auto& client : clients) {
      while (auto reply = client->Receive(std::chrono::milliseconds(0))) {
        EXPECT_EQ(static_cast<int>(reply->at(0)), 2) << "a correct password was rejected";
      }
    }
    return true;
  };
  // Failures met short of memory are decided while it is still short.
  if (ended_with_its_line(std::chrono::seconds(1))) {
    GTEST_SKIP() << "the process ended with its line: " << LastLine(server.Err());
  }

  // Room again: every push is approved, and a request without a reply (dropped, or pending
  // until now) is sent again as its NAS would: none is rejected, and nearly all are accepted
  // (a push whose connection a refused allocation broke may wait out the silence bound).
  SetSoftAddressSpace(server.Pid(), RLIM_INFINITY);  // one that has just ended: told below
  duo.Release({200, kDuoAllow});
  duo.SetDefault({200, kDuoAllow});
  std::size_t requests = 0;
  std::size_t accepted = 0;
  for (auto& batch : batches) {
    if (ended_with_its_line(std::chrono::milliseconds(0))) {
      GTEST_SKIP() << "the process ended with its line: " << LastLine(server.Err());
    }
    batch->AwaitReplies();
    for (std::size_t i = 0; i < batch->Size(); ++i) {
      ++requests;
      for (const std::string& reply : batch->Replies(i)) {
        EXPECT_EQ(CheckReply(reply, batch->Datagram(i), kSecret), "");
        EXPECT_EQ(static_cast<int>(reply.at(0)), 2)
            << "a correct password was rejected:\n" << FailureLines(server.Out());
        if (reply.at(0) == 2) ++accepted;
      }
    }
  }
  EXPECT_GE(accepted * 100, requests * 95) << accepted << " of " << requests << " accepted";
  // And serving goes on.
  const auto reply = Ask(server.Port(), AccessRequest(1));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(static_cast<int>(reply->at(0)), 2);
}

}  // namespace
}  // namespace quorvane::testing
