// The connection against a private slapd (ldap, ldapi, ldaps) and against scripted fake
// servers for the faults slapd will not stage.
#include "ldap/connection.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/log_writer.h"
#include "ldap/message.h"
#include "ldap/result.h"
#include "ldap/tls_front.h"
#include "support/capture.h"
#include "support/hex.h"
#include "support/fake_ldap.h"
#include "support/process.h"
#include "support/run_sync.h"
#include "support/slapd.h"

namespace quorvane::ldap {
namespace {

using namespace asio::experimental::awaitable_operators;
using quorvane::testing::Unhex;
using quorvane::testing::CapturedFile;
using quorvane::testing::CapturedLog;
using quorvane::testing::FakeLdapServer;
using quorvane::testing::FakeStep;
using quorvane::testing::RunSync;
using Result = std::expected<void, Error>;

std::string ErrorText(const Result& r) { return r ? "" : r.error().Text(); }

asio::awaitable<Result> OpenBindClose(std::string url, Options options, std::string name,
                                      std::string password) {
  auto connection = co_await Connection::Open(std::move(url), options);
  if (!connection) co_return std::unexpected(connection.error());
  auto bound = co_await (*connection)->SimpleBind(std::move(name), std::move(password));
  co_await (*connection)->Close();
  co_return bound;
}

struct SearchOutcome {
  Result bind;
  std::expected<SearchResult, Error> search = std::unexpected(Error("not searched"));
};

asio::awaitable<SearchOutcome> OpenBindSearchClose(std::string url, Options options,
                                                   std::string base, std::string filter) {
  SearchOutcome outcome;
  auto connection = co_await Connection::Open(std::move(url), options);
  if (!connection) {
    outcome.bind = std::unexpected(connection.error());
    co_return outcome;
  }
  outcome.bind = co_await (*connection)
                     ->SimpleBind(std::string(quorvane::testing::kServiceDn),
                                  std::string(quorvane::testing::kServicePassword));
  if (outcome.bind) outcome.search = co_await (*connection)->Search(base, filter);
  co_await (*connection)->Close();
  co_return outcome;
}

// Runs `client` next to `server`; a script that waits for a client that never comes would
// otherwise hang the test, so the pair is bounded.
template <class T>
asio::awaitable<std::optional<T>> WithServer(FakeLdapServer& server, std::vector<FakeStep> script,
                                             asio::awaitable<T> client) {
  asio::steady_timer bound(co_await asio::this_coro::executor, std::chrono::seconds(30));
  auto done = co_await ((server.Serve(std::move(script)) && std::move(client)) ||
                        bound.async_wait(asio::use_awaitable));
  if (done.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(done));
}

// ---- against slapd ---------------------------------------------------------------------

class SlapdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { slapd_ = new quorvane::testing::Slapd(/*other_host=*/true); }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }
  // Trust exactly the test CA, as an operator would through the system's roots.
  void SetUp() override { TrustOnly(slapd_->CaFile()); }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }
  void TrustOnly(const std::string& ca_file) {
    ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    ::setenv("SSL_CERT_DIR", empty_dir_.Path().c_str(), 1);
  }

  static quorvane::testing::Slapd* slapd_;
  quorvane::testing::TempDir empty_dir_;
};

quorvane::testing::Slapd* SlapdTest::slapd_ = nullptr;

enum class Transport { kLdap, kLdapByName, kLdapi, kLdaps, kLdapsByName };

struct BindCase {
  std::string_view name;
  std::string_view password;
  std::string_view error;  // empty: the bind succeeds
};

constexpr BindCase kBindCases[] = {
    {"uid=ann,ou=people,dc=quorvane,dc=test", "ann-password", ""},
    {"uid=back\\5cslash,ou=people,dc=quorvane,dc=test", "backslash-password", ""},
    {"cn=service,dc=quorvane,dc=test", "service-password", ""},
    {"uid=ann,ou=people,dc=quorvane,dc=test", "not-anns-password",
     R"(LDAP Result Code 49 "Invalid Credentials": )"},
    // An unknown user reads the same as a wrong password, so names cannot be probed.
    {"uid=nobody,ou=people,dc=quorvane,dc=test", "any-password",
     R"(LDAP Result Code 49 "Invalid Credentials": )"},
    {"not a dn", "any-password", R"(LDAP Result Code 34 "Invalid DN Syntax": invalid DN)"},
};

TEST_F(SlapdTest, BindsOverEveryTransport) {
  const std::string& ldap = slapd_->LdapUrl();
  const std::string ldap_by_name = "ldap://localhost" + ldap.substr(ldap.rfind(':'));
  const std::string ldaps_by_name = "ldaps://localhost:" + std::to_string(slapd_->LdapsPort());
  for (Transport transport : {Transport::kLdap, Transport::kLdapByName, Transport::kLdapi,
                              Transport::kLdaps, Transport::kLdapsByName}) {
    const std::string& url = transport == Transport::kLdap         ? ldap
                             : transport == Transport::kLdapByName ? ldap_by_name
                             : transport == Transport::kLdapi      ? slapd_->LdapiUrl()
                             : transport == Transport::kLdaps      ? slapd_->LdapsUrl()
                                                                   : ldaps_by_name;
    for (const BindCase& c : kBindCases) {
      SCOPED_TRACE(url + " as " + std::string(c.name));
      CapturedLog log;
      Result bound = RunSync(OpenBindClose(url, {.process_log = &log.Log()}, std::string(c.name),
                                           std::string(c.password)));
      EXPECT_EQ(ErrorText(bound), c.error);
      if (!c.error.empty()) {
        const auto* result = bound.error().Find<ResultError>();
        ASSERT_NE(result, nullptr);
      }
      EXPECT_EQ(log.Text(), "");  // closing went cleanly
    }
  }
}

struct SearchCase {
  std::string_view base;
  std::string_view filter;
  std::array<std::string_view, 6> dns;  // the entries expected, in the directory's order
  std::string_view error;
};

constexpr SearchCase kSearchCases[] = {
    {"dc=quorvane,dc=test",
     "(employeeType=vpn)",
     {"uid=ann,ou=people,dc=quorvane,dc=test", "uid=carol,ou=people,dc=quorvane,dc=test",
      "uid=a*b,ou=people,dc=quorvane,dc=test", "uid=axb,ou=people,dc=quorvane,dc=test",
      "uid=x(y)z,ou=people,dc=quorvane,dc=test", "uid=back\\5Cslash,ou=people,dc=quorvane,dc=test"},
     ""},
    {"dc=quorvane,dc=test",
     "(&(uid=bob)(objectClass=inetOrgPerson))",
     {"uid=bob,ou=people,dc=quorvane,dc=test"},
     ""},
    // An escaped asterisk matches only itself; a bare one is a wildcard.
    {"dc=quorvane,dc=test", "(uid=a\\2ab)", {"uid=a*b,ou=people,dc=quorvane,dc=test"}, ""},
    {"dc=quorvane,dc=test",
     "(uid=a*b)",
     {"uid=a*b,ou=people,dc=quorvane,dc=test", "uid=axb,ou=people,dc=quorvane,dc=test"},
     ""},
    {"dc=quorvane,dc=test",
     "(uid=back\\5cslash)",
     {"uid=back\\5Cslash,ou=people,dc=quorvane,dc=test"},
     ""},
    {"dc=quorvane,dc=test", "(uid=nobody)", {}, ""},
    {"ou=nowhere,dc=quorvane,dc=test",
     "(uid=ann)",
     {},
     R"(LDAP Result Code 32 "No Such Object": )"},
    {"dc=quorvane,dc=test",
     "uid=ann",
     {},
     R"(LDAP Result Code 201 "Filter Compile Error": ldap: filter does not start with an '(')"},
};

TEST_F(SlapdTest, SearchFindsEntries) {
  for (const SearchCase& c : kSearchCases) {
    SCOPED_TRACE(c.filter);
    SearchOutcome outcome = RunSync(
        OpenBindSearchClose(slapd_->LdapUrl(), {}, std::string(c.base), std::string(c.filter)));
    ASSERT_TRUE(outcome.bind.has_value()) << outcome.bind.error().Text();
    if (!c.error.empty()) {
      ASSERT_FALSE(outcome.search.has_value());
      EXPECT_EQ(outcome.search.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(outcome.search.has_value()) << outcome.search.error().Text();
    std::vector<std::string> expected;
    for (std::string_view dn : c.dns) {
      if (!dn.empty()) expected.emplace_back(dn);
    }
    EXPECT_EQ(outcome.search->entry_dns, expected);
    EXPECT_EQ(outcome.search->references, std::vector<std::string>());
  }
}

// After a bind: "Who am I?" (RFC 4532) names the bound entry, and a base search reads just the
// attributes asked for, each with its values.
TEST_F(SlapdTest, WhoAmIAndTheAttributesOfTheBoundEntry) {
  struct Read {
    std::expected<std::string, Error> who = std::unexpected(Error("not asked"));
    std::expected<SearchResult, Error> entry = std::unexpected(Error("not searched"));
  };
  const std::string any = "(objectClass=*)";
  const std::vector<std::string> wanted = {"cn", "uid"};
  Read read = RunSync([&]() -> asio::awaitable<Read> {
    Read r;
    auto connection = co_await Connection::Open(slapd_->LdapUrl());
    if (!connection) co_return r;
    auto bound = co_await (*connection)->SimpleBind(std::string(quorvane::testing::kCarol.dn),
                                                    std::string(quorvane::testing::kCarol.password));
    if (bound) {
      r.who = co_await (*connection)->WhoAmI();
      r.entry = co_await (*connection)->Search(std::string(quorvane::testing::kCarol.dn), any,
                                               Scope::kBaseObject, wanted);
    }
    co_await (*connection)->Close();
    co_return r;
  }());
  ASSERT_TRUE(read.who.has_value()) << read.who.error().Text();
  EXPECT_EQ(*read.who, "dn:" + std::string(quorvane::testing::kCarol.dn));
  ASSERT_TRUE(read.entry.has_value()) << read.entry.error().Text();
  ASSERT_EQ(read.entry->entry_dns.size(), 1u);
  ASSERT_EQ(read.entry->entry_attributes.size(), 1u);
  std::vector<std::string> seen;
  for (const EntryAttribute& a : read.entry->entry_attributes[0]) {
    for (const std::string& v : a.values) seen.push_back(a.type + "=" + v);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"cn=Carol", "cn=Carol Example", "uid=carol"}));
}

TEST_F(SlapdTest, TlsRefusesServersItCannotVerify) {
  const std::string other_by_name =
      "ldaps://localhost:" +
      slapd_->OtherHostLdapsUrl().substr(slapd_->OtherHostLdapsUrl().rfind(':') + 1);
  struct {
    std::string url;
    bool trusted;
    std::string error;
  } const cases[] = {
      // The server sends the test CA along with its certificate.
      {slapd_->LdapsUrl(), false,
       R"(LDAP Result Code 200 "Network Error": tls: certificate verify failed (SSL routines): self-signed certificate in certificate chain)"},
      {slapd_->OtherHostLdapsUrl(), true,
       R"(LDAP Result Code 200 "Network Error": tls: certificate verify failed (SSL routines): IP address mismatch)"},
      {other_by_name, true,
       R"(LDAP Result Code 200 "Network Error": tls: certificate verify failed (SSL routines): hostname mismatch)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    TrustOnly(c.trusted ? slapd_->CaFile() : empty_dir_.Path() + "/no-such-file");
    Result bound = RunSync(OpenBindClose(c.url, {}, std::string(quorvane::testing::kAnn.dn),
                                         std::string(quorvane::testing::kAnn.password)));
    EXPECT_EQ(ErrorText(bound), c.error);
  }
}

// Opens, binds as ann and closes; tells whether the TLS session was resumed.
asio::awaitable<std::expected<bool, Error>> ResumedOnBind(std::string url) {
  auto connection = co_await Connection::Open(std::move(url));
  if (!connection) co_return std::unexpected(connection.error());
  auto bound = co_await (*connection)
                   ->SimpleBind(std::string(quorvane::testing::kAnn.dn),
                                std::string(quorvane::testing::kAnn.password));
  co_await (*connection)->Close();
  if (!bound) co_return std::unexpected(bound.error());
  co_return (*connection)->ResumedTls();
}

// slapd as packaged resumes no TLS session, so an OpenSSL front (which issues TLS 1.3
// tickets) stands before its ldap listener, with the fixture's certificates.
TEST_F(SlapdTest, LdapsResumesTheLastSessionOfTheSameHostAndPort) {
  const std::string& ldap = slapd_->LdapUrl();
  const int ldap_port = std::stoi(ldap.substr(ldap.rfind(':') + 1));
  const std::string tls = slapd_->Dir() + "/tls/";
  quorvane::testing::TlsFront front(tls + "server.pem", tls + "server.key", ldap_port);
  quorvane::testing::TlsFront other(tls + "other.pem", tls + "other.key", ldap_port);
  const std::string by_address = "ldaps://127.0.0.1:" + std::to_string(front.Port());
  const std::string by_name = "ldaps://localhost:" + std::to_string(front.Port());
  const std::string other_by_name = "ldaps://localhost:" + std::to_string(other.Port());
  const std::string mismatch =
      R"(LDAP Result Code 200 "Network Error": tls: certificate verify failed (SSL routines): hostname mismatch)";
  struct {
    std::string url;
    bool trusted;
    std::string want;  // "full", "resumed" or the error
  } const steps[] = {
      {by_address, true, "full"},
      {by_address, true, "resumed"},
      {by_address, true, "resumed"},  // on the ticket the resumed handshake renewed
      {by_name, true, "full"},        // sessions are kept per host name or address
      {by_name, true, "resumed"},
      {by_address, true, "resumed"},
      // A failed verification leaves no session to resume: the check is made every time.
      {other_by_name, true, mismatch},
      {other_by_name, true, mismatch},
      // Sessions belong to the trusted roots they were verified with.
      {by_address, false,
       R"(LDAP Result Code 200 "Network Error": tls: certificate verify failed (SSL routines): unable to get local issuer certificate)"},
      {by_address, true, "full"},
      {by_address, true, "resumed"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.url);
    TrustOnly(step.trusted ? slapd_->CaFile() : empty_dir_.Path() + "/no-such-file");
    auto resumed = RunSync(ResumedOnBind(step.url));
    EXPECT_EQ(!resumed ? resumed.error().Text() : *resumed ? "resumed" : "full", step.want);
  }
  // The front saw the same: 8 handshakes completed, 5 of them resumed.
  EXPECT_EQ(front.Handshakes(), 8);
  EXPECT_EQ(front.Resumed(), 5);
  EXPECT_EQ(other.Resumed(), 0);
}

// Many connections at once on a pool of threads, as the server runs them.
TEST_F(SlapdTest, ConcurrentBindsOnAThreadPool) {
  constexpr int kBinds = 24;
  asio::io_context io;
  std::vector<std::optional<Result>> results(kBinds);
  for (int i = 0; i < kBinds; ++i) {
    const auto& user = i % 2 == 0 ? quorvane::testing::kAnn : quorvane::testing::kCarol;
    const std::string& url = i % 3 == 0   ? slapd_->LdapUrl()
                             : i % 3 == 1 ? slapd_->LdapiUrl()
                                          : slapd_->LdapsUrl();
    asio::co_spawn(io, OpenBindClose(url, {}, std::string(user.dn), std::string(user.password)),
                   [&results, i](std::exception_ptr e, Result r) {
                     if (!e) results[i] = std::move(r);
                   });
  }
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t) pool.emplace_back([&io] { io.run(); });
  for (auto& thread : pool) thread.join();
  for (int i = 0; i < kBinds; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i].has_value());
    EXPECT_EQ(ErrorText(*results[i]), "");
  }
}

// ---- against fake servers --------------------------------------------------------------

constexpr std::string_view kBindOk = "300c020101 6107 0a0100 0400 0400";
// An ExtendedResponse for message ID 7, which no request of the tests has.
constexpr std::string_view kUnsolicited = "300c020107 7807 0a0100 0400 0400";
// An ExtendedResponse with message ID 0 and responseName 1.2.3.4.
constexpr std::string_view kOtherNotification =
    "3015 020100 7810 0a0100 0400 0400 8a07 312e322e332e34";

// An IntermediateResponse for message ID 1 with responseName 1.2.3.4.
constexpr std::string_view kIntermediate = "300e 020101 7909 8007 312e322e332e34";

// What the client must send for SimpleBind("cn=x,dc=t", "fake-pw"): message ID 1, version 3,
// simple authentication, no controls (RFC 4511 section 4.2).
constexpr std::string_view kBindRequest =
    "301c 020101 6017 020103 0409 636e3d782c64633d74 8007 66616b652d7077";

enum Op { kEnd, kRecv, kSend, kDrain };
struct StepSpec {
  Op op = kEnd;
  std::string_view hex;
};

constexpr StepSpec kReceive{kRecv, ""};
constexpr StepSpec kDrainAll{kDrain, ""};
constexpr StepSpec Send(std::string_view hex) { return {kSend, hex}; }

std::vector<FakeStep> Script(const std::array<StepSpec, 5>& steps) {
  std::vector<FakeStep> script;
  for (const StepSpec& s : steps) {
    if (s.op == kEnd) break;
    script.push_back({s.op == kRecv   ? FakeStep::Kind::kReceive
                      : s.op == kSend ? FakeStep::Kind::kSend
                                      : FakeStep::Kind::kDrain,
                      Unhex(s.hex)});
  }
  return script;
}

struct BindFaultCase {
  std::string_view what;
  std::array<StepSpec, 5> script;
  std::string_view password;
  std::string_view error;
  std::string_view log;              // the process log, stamps removed
  std::string_view unexpected = "";  // the message dumped, if any
};

constexpr BindFaultCase kBindFaults[] = {
    {"accepted", {{kReceive, Send(kBindOk), kDrainAll}}, "fake-pw", "", ""},
    {"closes mid-response",
     {{kReceive, Send("300c0201")}},
     "fake-pw",
     "unable to read LDAP response packet: unexpected EOF",
     ""},
    {"closes without a response",
     {{kReceive}},
     "fake-pw",
     "unable to read LDAP response packet: unexpected EOF",
     ""},
    {"answers with a code that has no name",
     {{kReceive, Send("300f020101 610a 0a0163 0400 0403 6f6464"), kDrainAll}},
     "fake-pw",
     R"(LDAP Result Code 99 "": odd)",
     ""},
    {"answers garbage",
     {{kReceive, Send("ffff"), kDrainAll}},
     "fake-pw",
     "unable to read LDAP response packet: message does not begin with a SEQUENCE (first octet "
     "0xff)",
     ""},
    {"answers without a result",
     {{kReceive, Send("3005020101 6100"), kDrainAll}},
     "fake-pw",
     R"(LDAP Result Code 200 "Network Error": Invalid packet format)",
     ""},
    {"sends an unsolicited message first",
     {{kReceive, Send(kUnsolicited), Send(kBindOk), kDrainAll}},
     "fake-pw",
     "",
     "Received unexpected message 7, false\n",
     kUnsolicited},
    // RFC 4511 section 4.4: an unsolicited notification that is not a Notice of
    // Disconnection ends nothing.
    {"sends a notification with message ID 0 first",
     {{kReceive, Send(kOtherNotification), Send(kBindOk), kDrainAll}},
     "fake-pw",
     "",
     "Received unexpected message 0, false\n",
     kOtherNotification},
    // RFC 4511 section 4.13: an IntermediateResponse is no answer to the request, whatever
    // it holds.
    {"sends an IntermediateResponse first",
     {{kReceive, Send(kIntermediate), Send(kBindOk), kDrainAll}},
     "fake-pw",
     "",
     ""},
    {"never answers",
     {{kReceive, kDrainAll}},
     "fake-pw",
     R"(LDAP Result Code 200 "Network Error": ldap: timeout waiting for response)",
     ""},
    // Nothing at all is sent: the server sees only the close.
    {"is given an empty password",
     {{kDrainAll}},
     "",
     R"(LDAP Result Code 206 "Empty password not allowed by the client": ldap: empty password not allowed by the client)",
     ""},
};

TEST(FakeServerTest, BindFaults) {
  for (const BindFaultCase& c : kBindFaults) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    FakeLdapServer server(io.get_executor());
    CapturedLog log;
    CapturedFile dump;
    const Options options{.response_timeout = std::chrono::milliseconds(200),
                          .process_log = &log.Log(),
                          .dump_fd = dump.Fd()};
    auto bound = RunSync(
        io, WithServer(server, Script(c.script),
                       OpenBindClose(server.Url(), options, "cn=x,dc=t", std::string(c.password))));
    ASSERT_TRUE(bound.has_value());
    EXPECT_EQ(ErrorText(*bound), c.error);
    std::string lines;
    for (const std::string& line : log.Lines()) lines += line + "\n";
    EXPECT_EQ(lines, c.log);
    if (c.password.empty()) {
      EXPECT_EQ(server.Received().size(), 0u);
      EXPECT_EQ(server.Drained(), "");
      EXPECT_TRUE(server.SawEof());
    } else {
      // Compared without printing: the request holds the (fake) password.
      ASSERT_GE(server.Received().size(), 1u);
      EXPECT_TRUE(server.Received()[0] == Unhex(kBindRequest)) << "the BindRequest differs";
    }
    EXPECT_EQ(dump.Text(), c.unexpected.empty() ? "" : DumpMessage(Unhex(c.unexpected)));
  }
}

// Close sends no UnbindRequest: right after the bind exchange the server sees the end of the
// stream. Later requests fail without reaching the wire.
asio::awaitable<std::vector<std::string>> BindCloseThenRequest(std::string url) {
  std::vector<std::string> errors;
  auto connection = co_await Connection::Open(url);
  if (!connection) co_return std::vector<std::string>{connection.error().Text()};
  errors.push_back(ErrorText(co_await (*connection)->SimpleBind("cn=x,dc=t", "fake-pw")));
  co_await (*connection)->Close();
  errors.push_back(ErrorText(co_await (*connection)->SimpleBind("cn=x,dc=t", "fake-pw")));
  auto search = co_await (*connection)->Search("dc=t", "(uid=ann)");
  errors.push_back(search ? "" : search.error().Text());
  co_return errors;
}

TEST(FakeServerTest, CloseSendsNoUnbindAndEndsRequests) {
  asio::io_context io;
  FakeLdapServer server(io.get_executor());
  auto errors = RunSync(io, WithServer(server, Script({{kReceive, Send(kBindOk), kDrainAll}}),
                                       BindCloseThenRequest(server.Url())));
  ASSERT_TRUE(errors.has_value());
  const std::vector<std::string> expected = {
      "",
      R"(LDAP Result Code 200 "Network Error": ldap: connection closed)",
      R"(LDAP Result Code 200 "Network Error": ldap: connection closed)",
  };
  EXPECT_EQ(*errors, expected);
  EXPECT_EQ(server.Received().size(), 1u);
  EXPECT_EQ(server.Drained(), "");
  EXPECT_TRUE(server.SawEof());
}

// Once the client has seen the server close, it sends nothing more.
asio::awaitable<std::vector<std::string>> BindTwice(std::string url, Options options = {}) {
  std::vector<std::string> errors;
  auto connection = co_await Connection::Open(url, options);
  if (!connection) co_return std::vector<std::string>{connection.error().Text()};
  errors.push_back(ErrorText(co_await (*connection)->SimpleBind("cn=x,dc=t", "fake-pw")));
  errors.push_back(ErrorText(co_await (*connection)->SimpleBind("cn=x,dc=t", "fake-pw")));
  co_await (*connection)->Close();
  co_return errors;
}

TEST(FakeServerTest, RequestAfterServerClosedIsRefused) {
  asio::io_context io;
  FakeLdapServer server(io.get_executor());
  auto errors = RunSync(io, WithServer(server, Script({{kReceive}}), BindTwice(server.Url())));
  ASSERT_TRUE(errors.has_value());
  const std::vector<std::string> expected = {
      "unable to read LDAP response packet: unexpected EOF",
      R"(LDAP Result Code 200 "Network Error": ldap: connection closed)",
  };
  EXPECT_EQ(*errors, expected);
}

// RFC 4511 section 4.4.1: a Notice of Disconnection (message ID 0, responseName
// 1.3.6.1.4.1.1466.20036) means the server answers nothing more. The request waiting fails at
// once with the notice's result, although the server keeps the stream open, and the connection
// takes no more requests. The notice is reported as any message no request waits for.
TEST(FakeServerTest, NoticeOfDisconnectionFailsTheRequestAndEndsTheConnection) {
  struct {
    std::string_view what;
    std::string_view notice;
    std::string_view error;
  } const cases[] = {
      {"unavailable, with a message",
       "3038 020100 7833 0a0134 0400 0414 736572766572207368757474696e6720646f776e"
       " 8a16 312e332e362e312e342e312e313436362e3230303336",
       R"(LDAP Result Code 52 "Unavailable": server shutting down)"},
      {"protocolError, without a message",
       "3024 020100 781f 0a0102 0400 0400 8a16 312e332e362e312e342e312e313436362e3230303336",
       R"(LDAP Result Code 2 "Protocol Error": )"},
      // A notice that claims success still ends the connection; "Success" is no reason for a
      // failure, so the request fails as later ones do.
      {"success",
       "3024 020100 781f 0a0100 0400 0400 8a16 312e332e362e312e342e312e313436362e3230303336",
       R"(LDAP Result Code 200 "Network Error": ldap: connection closed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    FakeLdapServer server(io.get_executor());
    CapturedLog log;
    CapturedFile dump;
    // The bound is only a safety net: a notice that is skipped would leave the bind waiting.
    const Options options{.response_timeout = std::chrono::seconds(10),
                          .process_log = &log.Log(),
                          .dump_fd = dump.Fd()};
    auto errors = RunSync(io, WithServer(server, Script({{kReceive, Send(c.notice), kDrainAll}}),
                                         BindTwice(server.Url(), options)));
    ASSERT_TRUE(errors.has_value());
    const std::vector<std::string> expected = {
        std::string(c.error),
        R"(LDAP Result Code 200 "Network Error": ldap: connection closed)",
    };
    EXPECT_EQ(*errors, expected);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Received unexpected message 0, false"});
    EXPECT_EQ(dump.Text(), DumpMessage(Unhex(c.notice)));
    // Nothing more went out, and closing sent nothing either.
    EXPECT_EQ(server.Received().size(), 1u);
    EXPECT_EQ(server.Drained(), "");
    EXPECT_TRUE(server.SawEof());
  }
}

struct WrongTypeCase {
  std::string_view what;
  std::string_view response;
  std::string_view error;
};

// Each with the bind's message ID and, but the last, the octets of a successful LDAPResult
// after its tag: a client that looked at the ID and the result code alone would take it for a
// successful bind.
constexpr WrongTypeCase kWrongBindAnswers[] = {
    {"SearchResultDone", "300c020101 6507 0a0100 0400 0400",
     R"(LDAP Result Code 205 "Unexpected Response": ldap: unexpected SearchResultDone in reply to a bind)"},
    {"ExtendedResponse", "300c020101 7807 0a0100 0400 0400",
     R"(LDAP Result Code 205 "Unexpected Response": ldap: unexpected ExtendedResponse in reply to a bind)"},
    {"SearchResultEntry", "300c020101 6407 0a0100 0400 0400",
     R"(LDAP Result Code 205 "Unexpected Response": ldap: unexpected SearchResultEntry in reply to a bind)"},
    {"an unknown application tag", "300c020101 7e07 0a0100 0400 0400",
     R"(LDAP Result Code 205 "Unexpected Response": ldap: unexpected message with application tag 30 in reply to a bind)"},
    {"no protocolOp", "3003 020101",
     R"(LDAP Result Code 205 "Unexpected Response": ldap: unexpected message without a protocolOp in reply to a bind)"},
};

// RFC 4511 section 4.2.2: only a BindResponse answers a bind. Any other type for its ID fails
// the bind, and the connection, whose exchange is no longer trustworthy, takes no more
// requests.
TEST(FakeServerTest, BindAnsweredByAnotherTypeFailsAndEndsTheConnection) {
  for (const WrongTypeCase& c : kWrongBindAnswers) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    FakeLdapServer server(io.get_executor());
    CapturedLog log;
    CapturedFile dump;
    const Options options{.response_timeout = std::chrono::seconds(10),
                          .process_log = &log.Log(),
                          .dump_fd = dump.Fd()};
    auto errors = RunSync(io, WithServer(server, Script({{kReceive, Send(c.response), kDrainAll}}),
                                         BindTwice(server.Url(), options)));
    ASSERT_TRUE(errors.has_value());
    const std::vector<std::string> expected = {
        std::string(c.error),
        R"(LDAP Result Code 200 "Network Error": ldap: connection closed)",
    };
    EXPECT_EQ(*errors, expected);
    EXPECT_EQ(log.Text(), "");
    EXPECT_EQ(dump.Text(), "");
    EXPECT_EQ(server.Received().size(), 1u);
    EXPECT_EQ(server.Drained(), "");
    EXPECT_TRUE(server.SawEof());
  }
}

// A pipe nobody reads, full, as a standard output whose reader has stalled: a write to it
// waits until ReadToEnd() begins.
class StalledPipe {
 public:
  StalledPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    const int flags = ::fcntl(write_fd_, F_GETFL);
    ::fcntl(write_fd_, F_SETFL, flags | O_NONBLOCK);
    // The last octets one at a time: a write of up to PIPE_BUF octets goes in whole or not
    // at all, so the pages leave room behind them.
    const std::string page(4096, 'x');
    for (ssize_t n; (n = ::write(write_fd_, page.data(), page.size())) > 0;) {
      filled_ += static_cast<std::size_t>(n);
    }
    while (::write(write_fd_, "x", 1) == 1) ++filled_;
    ::fcntl(write_fd_, F_SETFL, flags);
  }
  ~StalledPipe() {
    CloseWriteEnd();
    ::close(read_fd_);
  }
  int WriteFd() const { return write_fd_; }
  std::size_t Filled() const { return filled_; }
  void CloseWriteEnd() {
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
  }
  // Everything until the write end is closed.
  std::string ReadToEnd() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(read_fd_, buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::size_t filled_ = 0;
};

// The dump of an unexpected message goes to a descriptor that may not be read (a stalled
// terminal or pipe): the serving thread must not wait for it. The pipe is read only once the
// bind has ended, or, should the bind wait for the pipe, after a bound that frees it.
TEST(FakeServerTest, DumpToAStalledReaderDoesNotHoldUpTheRequest) {
  StalledPipe pipe;
  std::mutex mutex;
  std::condition_variable changed;
  bool bind_ended = false;
  bool read_before_bind_ended = false;
  std::string read;
  std::thread reader([&] {
    {
      std::unique_lock lock(mutex);
      read_before_bind_ended =
          !changed.wait_for(lock, std::chrono::seconds(30), [&] { return bind_ended; });
    }
    read = pipe.ReadToEnd();
  });
  asio::io_context io;
  FakeLdapServer server(io.get_executor());
  CapturedLog log;
  const Options options{.process_log = &log.Log(), .dump_fd = pipe.WriteFd()};
  auto bound = RunSync(
      io, WithServer(server, Script({{kReceive, Send(kUnsolicited), Send(kBindOk), kDrainAll}}),
                     OpenBindClose(server.Url(), options, "cn=x,dc=t", "fake-pw")));
  {
    std::lock_guard lock(mutex);
    bind_ended = true;
  }
  changed.notify_all();
  // The log writer's thread writes the dump as the reader makes room.
  EXPECT_TRUE(LogWriter::FlushProcess(std::chrono::seconds(30)));
  pipe.CloseWriteEnd();
  reader.join();
  EXPECT_FALSE(read_before_bind_ended) << "the bind waited for the dump's reader";
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(ErrorText(*bound), "");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Received unexpected message 7, false"});
  EXPECT_EQ(read, std::string(pipe.Filled(), 'x') + DumpMessage(Unhex(kUnsolicited)));
}

// A bind abandoned by the caller's own deadline leaves the connection usable: the late
// response is logged as unexpected, and the next request (ID 2) gets its own.
asio::awaitable<std::vector<std::string>> CancelledBindThenBind(std::string url, Options options) {
  std::vector<std::string> errors;
  auto connection = co_await Connection::Open(url, options);
  if (!connection) co_return std::vector<std::string>{connection.error().Text()};
  asio::steady_timer deadline(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
  auto first = co_await ((*connection)->SimpleBind("cn=x,dc=t", "fake-pw") ||
                         deadline.async_wait(asio::use_awaitable));
  errors.push_back(first.index() == 1 ? "cancelled" : ErrorText(std::get<0>(first)));
  errors.push_back(ErrorText(co_await (*connection)->SimpleBind("cn=x,dc=t", "fake-pw")));
  co_await (*connection)->Close();
  co_return errors;
}

TEST(FakeServerTest, CancelledBindLeavesConnectionUsable) {
  asio::io_context io;
  FakeLdapServer server(io.get_executor());
  CapturedLog log;
  CapturedFile dump;
  auto errors =
      RunSync(io, WithServer(server,
                             Script({{kReceive, kReceive, Send(kBindOk),
                                      Send("300c020102 6107 0a0100 0400 0400"), kDrainAll}}),
                             CancelledBindThenBind(
                                 server.Url(), {.process_log = &log.Log(), .dump_fd = dump.Fd()})));
  ASSERT_TRUE(errors.has_value());
  EXPECT_EQ(*errors, (std::vector<std::string>{"cancelled", ""}));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Received unexpected message 1, false"});
  ASSERT_EQ(server.Received().size(), 2u);
  EXPECT_EQ(server.Received()[1].substr(0, 5), Unhex("301c 020102"));
}

constexpr std::string_view kSearchReferences =
    "3010 020102 730b 0409 6c6461703a2f2f612f"                // SearchResultReference "ldap://a/"
    "3016 020102 7311 0409 6c6461703a2f2f622f 0404 65787472"  // "ldap://b/", "extr"
    "300c 020102 6507 0a0100 0400 0400";                      // SearchResultDone, success

TEST(FakeServerTest, SearchWithOnlyReferences) {
  asio::io_context io;
  FakeLdapServer server(io.get_executor());
  auto outcome = RunSync(
      io,
      WithServer(server,
                 Script({{kReceive, Send(kBindOk), kReceive, Send(kSearchReferences), kDrainAll}}),
                 OpenBindSearchClose(server.Url(), {}, "dc=t", "(uid=ann)")));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->search.has_value()) << outcome->search.error().Text();
  EXPECT_EQ(outcome->search->entry_dns, std::vector<std::string>());
  EXPECT_EQ(outcome->search->references, (std::vector<std::string>{"ldap://a/", "ldap://b/"}));
  // The search is the second request: ID 2, wholeSubtree, neverDerefAliases, no limits,
  // typesOnly FALSE, the filter, no attributes, no controls (RFC 4511 section 4.5.1).
  ASSERT_EQ(server.Received().size(), 2u);
  EXPECT_EQ(server.Received()[1],
            Unhex("3028 020102 6323 0404 64633d74 0a0102 0a0100 020100 020100 010100"
                  "a30a 0403 756964 0403 616e6e 3000"));
}

struct SearchDoneCase {
  std::string_view what;
  std::string_view responses;
  std::string_view error;
};

constexpr SearchDoneCase kSearchDoneCases[] = {
    {"a control that does not decode", "3013 020102 6507 0a0100 0400 0400 a005 3003 020101",
     "failed to decode child control: control type is not an OCTET STRING"},
    {"a failure after entries",
     "300d 020102 6408 0404 636e3d61 3000"  // an entry, then
     "3013 020102 650e 0a0120 0400 0407 6e6f2062617365",
     R"(LDAP Result Code 32 "No Such Object": no base)"},
};

TEST(FakeServerTest, SearchDoneFailures) {
  for (const SearchDoneCase& c : kSearchDoneCases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    FakeLdapServer server(io.get_executor());
    auto outcome = RunSync(
        io, WithServer(server,
                       Script({{kReceive, Send(kBindOk), kReceive, Send(c.responses), kDrainAll}}),
                       OpenBindSearchClose(server.Url(), {}, "dc=t", "(uid=ann)")));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->search.has_value());
    EXPECT_EQ(outcome->search.error().Text(), c.error);
  }
}

// Binds, searches and searches again; each request's error text, "" for success.
asio::awaitable<std::vector<std::string>> BindSearchTwice(std::string url) {
  std::vector<std::string> errors;
  auto connection = co_await Connection::Open(url, {.response_timeout = std::chrono::seconds(10)});
  if (!connection) co_return std::vector<std::string>{connection.error().Text()};
  errors.push_back(ErrorText(co_await (*connection)->SimpleBind("cn=x,dc=t", "fake-pw")));
  for (int i = 0; i < 2; ++i) {
    auto search = co_await (*connection)->Search("dc=t", "(uid=ann)");
    errors.push_back(search ? "" : search.error().Text());
  }
  co_await (*connection)->Close();
  co_return errors;
}

// RFC 4511 section 4.5.2: a search is answered by entries, references and a SearchResultDone
// only. Any other type for its ID fails the search and ends the connection, as for a bind.
TEST(FakeServerTest, SearchAnsweredByAnotherTypeFailsAndEndsTheConnection) {
  constexpr WrongTypeCase kCases[] = {
      {"BindResponse", "300c020102 6107 0a0100 0400 0400",
       R"(LDAP Result Code 205 "Unexpected Response": ldap: unexpected BindResponse in reply to a search)"},
      {"ExtendedResponse after an entry",
       "300d 020102 6408 0404 636e3d61 3000"
       "300c 020102 7807 0a0100 0400 0400",
       R"(LDAP Result Code 205 "Unexpected Response": ldap: unexpected ExtendedResponse in reply to a search)"},
  };
  for (const WrongTypeCase& c : kCases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    FakeLdapServer server(io.get_executor());
    auto errors = RunSync(
        io, WithServer(server,
                       Script({{kReceive, Send(kBindOk), kReceive, Send(c.response), kDrainAll}}),
                       BindSearchTwice(server.Url())));
    ASSERT_TRUE(errors.has_value());
    const std::vector<std::string> expected = {
        "",
        std::string(c.error),
        R"(LDAP Result Code 200 "Network Error": ldap: connection closed)",
    };
    EXPECT_EQ(*errors, expected);
    EXPECT_EQ(server.Received().size(), 2u);
    EXPECT_EQ(server.Drained(), "");
    EXPECT_TRUE(server.SawEof());
  }
}

// RFC 4511 section 4.13: IntermediateResponses within a search are no part of its result.
TEST(FakeServerTest, SearchSkipsIntermediateResponses) {
  asio::io_context io;
  FakeLdapServer server(io.get_executor());
  constexpr std::string_view kResponses =
      "300e 020102 7909 8007 312e322e332e34"  // IntermediateResponse, responseName 1.2.3.4
      "300d 020102 6408 0404 636e3d61 3000"   // SearchResultEntry "cn=a"
      "3005 020102 7900"                      // IntermediateResponse, empty
      "300c 020102 6507 0a0100 0400 0400";    // SearchResultDone, success
  auto outcome = RunSync(
      io,
      WithServer(server, Script({{kReceive, Send(kBindOk), kReceive, Send(kResponses), kDrainAll}}),
                 OpenBindSearchClose(server.Url(), {}, "dc=t", "(uid=ann)")));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->search.has_value()) << outcome->search.error().Text();
  EXPECT_EQ(outcome->search->entry_dns, std::vector<std::string>{"cn=a"});
  EXPECT_EQ(outcome->search->references, std::vector<std::string>());
}

// ---- opening ---------------------------------------------------------------------------

asio::awaitable<std::string> OpenError(std::string url, Options options) {
  auto connection = co_await Connection::Open(std::move(url), options);
  if (connection) co_return "";
  co_return connection.error().Text();
}

TEST(OpenTest, FailuresNameTheNetworkLayersReason) {
  quorvane::testing::TempDir dir;
  const quorvane::testing::ClosedTcpPort closed;
  const int closed_port = closed.Port();
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {"ldap://127.0.0.1:" + std::to_string(closed_port),
       R"(LDAP Result Code 200 "Network Error": dial tcp 127.0.0.1:)" +
           std::to_string(closed_port) + ": Connection refused"},
      {"ldapi://" + dir.Path() + "/no-socket",
       R"(LDAP Result Code 200 "Network Error": dial unix )" + dir.Path() +
           "/no-socket: No such file or directory"},
      {"dir.example.test:389",
       R"(LDAP Result Code 200 "Network Error": Unknown scheme 'dir.example.test')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(RunSync(OpenError(c.url, {})), c.error);
  }
}

// A server that accepts the connection but never answers the TLS handshake: the bound on the
// opening covers the handshake.
TEST(OpenTest, HandshakeIsBoundedByTheOpenTimeout) {
  asio::io_context io;
  FakeLdapServer server(io.get_executor());
  const std::string url = "ldaps://127.0.0.1:" + std::to_string(server.Port());
  auto error =
      RunSync(io, WithServer(server, Script({{kDrainAll}}),
                             OpenError(url, {.open_timeout = std::chrono::milliseconds(100)})));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, R"(LDAP Result Code 200 "Network Error": dial tcp 127.0.0.1:)" +
                        std::to_string(server.Port()) + ": Connection timed out");
  EXPECT_TRUE(server.SawEof());
}

// The opening's error, or what a bind on the opened connection gave.
asio::awaitable<std::string> OpenAndBind(std::string url) {
  auto connection = co_await Connection::Open(url);
  if (!connection) co_return connection.error().Text();
  auto bound = co_await (*connection)->SimpleBind("cn=x,dc=t", "fake-pw");
  co_await (*connection)->Close();
  co_return "opened; bind: " + ErrorText(bound);
}

// A local listener whose backlog is full (it never accepts): a local connect does not wait
// for room, so the opening fails at once, with ENOBUFS as the reason.
TEST(OpenTest, LocalListenerWithAFullBacklogFailsTheOpening) {
  quorvane::testing::TempDir dir;
  const std::string path = dir.Path() + "/full";
  asio::io_context io;
  asio::local::stream_protocol::acceptor listener(io);
  listener.open();
  listener.bind(asio::local::stream_protocol::endpoint(path));
  listener.listen(0);
  // Fill the backlog with connections nobody accepts.
  std::vector<asio::local::stream_protocol::socket> queued;
  for (int i = 0; i < 64; ++i) {
    asio::local::stream_protocol::socket s(io);
    s.open();
    s.non_blocking(true);
    if (::connect(s.native_handle(), listener.local_endpoint().data(),
                  listener.local_endpoint().size()) != 0) {
      break;
    }
    queued.push_back(std::move(s));
  }
  ASSERT_LT(queued.size(), 64u) << "the backlog never filled";
  EXPECT_EQ(
      RunSync(io, OpenAndBind("ldapi://" + path)),
      R"(LDAP Result Code 200 "Network Error": dial unix )" + path + ": No buffer space available");
}

}  // namespace
}  // namespace quorvane::ldap
