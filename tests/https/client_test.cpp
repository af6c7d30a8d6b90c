#include "support/no_descriptor_free.h"
#include "https/client.h"

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/fake_https.h"
#include "support/fake_proxy.h"
#include "support/process.h"
#include "support/run_sync.h"
#include "support/test_ca.h"

namespace quorvane::https {
namespace {

using quorvane::testing::NoDescriptorFree;

using quorvane::testing::ClosedTcpPort;
using quorvane::testing::FakeHttpsServer;
using quorvane::testing::FakeProxy;
using quorvane::testing::FakeReply;
using quorvane::testing::FakeRequest;
using quorvane::testing::RunSync;
using quorvane::testing::Script;
using quorvane::testing::TcpConnectionsTo;
using quorvane::testing::TestCa;
using Result = std::expected<Response, Error>;

constexpr int kCouldNotResolve = 6;                        // CURLE_COULDNT_RESOLVE_HOST
constexpr int kCouldNotConnect = 7;                        // CURLE_COULDNT_CONNECT
constexpr int kTimedOut = 28;                              // CURLE_OPERATION_TIMEDOUT
constexpr int kPeerNotVerified = 60;                       // CURLE_PEER_FAILED_VERIFICATION
constexpr const char* kProxiedHost = "duo.quorvane.test";  // only the fake proxy resolves it

std::unique_ptr<Client> MakeClient(const std::string& trusted_pem, ProxyEnvironment env = {}) {
  ClientOptions options;
  options.trusted_pem = trusted_pem;
  options.proxy_env = std::move(env);  // never the test machine's own proxy variables
  auto client = Client::Create(std::move(options));
  if (!client) ADD_FAILURE() << client.error().Text();
  return client ? std::move(*client) : nullptr;
}

Request Get(std::string url) { return Request{"GET", std::move(url), {}, ""}; }

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

int CurlCode(const Result& result) {
  if (result.has_value()) return 0;
  const CurlFailure* failure = result.error().Find<CurlFailure>();
  return failure == nullptr ? -1 : failure->code;
}

// Every case runs against a server that speaks HTTP/1.1 only and one that selects h2.
class ClientTest : public ::testing::TestWithParam<bool> {
 protected:
  Result Send(Request request, Limits limits = {}) {
    return RunSync(client_->Send(std::move(request), limits));
  }

  TestCa ca_;
  bool Http2() const { return GetParam(); }
  const char* Protocol() const { return Http2() ? "h2" : "http/1.1"; }

  FakeHttpsServer server_{ca_.Issue({"localhost", kProxiedHost}), GetParam()};
  std::unique_ptr<Client> client_ = MakeClient(ca_.Pem());
};

TEST_P(ClientTest, PassesStatusAndBodyThrough) {
  struct Case {
    int status;
    const char* body;
  };
  const Case cases[] = {
      {200, R"({"stat":"OK","response":{"time":1}})"},
      {401, R"({"stat":"FAIL","code":40101,"message":"Missing request credentials"})"},
      {500, "<html><body>Internal Server Error</body></html>"},
      {429, R"({"stat":"FAIL","code":42901,"message":"Too Many Requests"})"},
      {200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server_.SetResponder(Script({FakeReply::Answer(c.status, c.body)}));
    Result result = Send(Get(server_.Url("/auth/v2/check")));
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body, c.body);
  }
}

TEST_P(ClientTest, SendsTheRequestAsGiven) {
  Request request{"POST",
                  server_.Url("/auth/v2/auth"),
                  {{"Date", "Tue, 21 Aug 2012 17:29:18 +0000"},
                   {"Authorization", "Basic bm90LWEta2V5OmZha2U="},
                   {"User-Agent", "Kivrel_Radius_Server"},
                   {"Content-Type", "application/x-www-form-urlencoded"}},
                  "device=auto&factor=push&username=ann+example"};
  Result result = Send(request);
  ASSERT_TRUE(result.has_value()) << result.error().Text();

  std::vector<FakeRequest> seen = server_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/auth/v2/auth");
  EXPECT_EQ(seen[0].body, request.body);
  EXPECT_EQ(seen[0].Header("Host"), "127.0.0.1:" + std::to_string(server_.Port()));
  if (!Http2()) {  // HTTP/2 frames the body itself
    EXPECT_EQ(seen[0].Header("Content-Length"), std::to_string(request.body.size()));
  }
  EXPECT_EQ(seen[0].protocol, Protocol());
  // Ours in our order; of the client's own only Host and the body's framing. HTTP/2 carries
  // names in lower case (RFC 9113 section 8.2.1).
  std::vector<std::pair<std::string, std::string>> others;
  for (const auto& [name, value] : seen[0].headers) {
    if (name != "Host" && Lower(name) != "content-length") others.emplace_back(Lower(name), value);
  }
  std::vector<std::pair<std::string, std::string>> want;
  for (const Header& h : request.headers) want.emplace_back(Lower(h.name), h.value);
  EXPECT_EQ(others, want);
}

TEST_P(ClientTest, GetHasNoBodyAndNoHeadersOfTheClients) {
  ASSERT_TRUE(Send(Get(server_.Url("/auth/v2/check"))).has_value());
  std::vector<FakeRequest> seen = server_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].body, "");
  ASSERT_EQ(seen[0].headers.size(), 1u);
  EXPECT_EQ(seen[0].headers[0].first, "Host");
}

TEST_P(ClientTest, BodyOverTheCapFails) {
  const std::size_t cap = 1 << 20;
  const std::size_t sizes[] = {cap, cap + 1, 3 * cap};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    server_.SetResponder(Script({FakeReply::Answer(200, std::string(size, 'x'))}));
    const std::string url = server_.Url("/big");
    Result result = Send(Get(url));
    if (size <= cap) {
      ASSERT_TRUE(result.has_value()) << result.error().Text();
      EXPECT_EQ(result->body.size(), size);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Text(), "GET " + url + ": reply body exceeds 1048576 bytes");
    }
  }
}

TEST_P(ClientTest, TotalLimitEndsACallThatGetsNoReply) {
  server_.SetResponder(Script({FakeReply::Hold()}));
  Result result =
      Send(Get(server_.Url("/auth/v2/check")), {.total = std::chrono::milliseconds(300)});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(CurlCode(result), kTimedOut) << result.error().Text();
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_P(ClientTest, SilenceEndsACallThatGetsNoReply) {
  server_.SetResponder(Script({FakeReply::Hold()}));
  Result result = Send(Get(server_.Url("/auth/v2/auth")), {.silence = std::chrono::seconds(1)});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(CurlCode(result), kTimedOut) << result.error().Text();
}

TEST_P(ClientTest, ServerClosingUnansweredIsAnError) {
  server_.SetResponder(Script({FakeReply::Close()}));
  Result result = Send(Get(server_.Url("/auth/v2/check")));
  ASSERT_FALSE(result.has_value());
  EXPECT_GT(CurlCode(result), 0) << result.error().Text();
}

TEST_P(ClientTest, ReusesOneConnection) {
  for (int i = 0; i < 3; ++i) {
    Result result = Send(Get(server_.Url("/auth/v2/check")));
    ASSERT_TRUE(result.has_value()) << result.error().Text();
  }
  EXPECT_EQ(server_.Connections(), 1u);
  std::vector<FakeRequest> seen = server_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const FakeRequest& r : seen) EXPECT_EQ(r.protocol, Protocol());
}

// A root outside the trust set fails the call even when every variable that could point
// OpenSSL or libcurl at the system's certificates names that root.
TEST(ClientTrustTest, UntrustedRootFailsEvenWhenTheEnvironmentTrustsIt) {
  TestCa trusted("Quorvane Trusted Test CA");
  TestCa other("Quorvane Other Test CA");
  FakeHttpsServer server(other.Issue({"localhost"}));

  std::string dir_template = std::filesystem::temp_directory_path() / "quorvane-https-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
  std::filesystem::path dir = dir_template;
  std::ofstream(dir / "other.pem") << other.Pem();
  ::setenv("SSL_CERT_FILE", (dir / "other.pem").c_str(), 1);
  ::setenv("CURL_CA_BUNDLE", (dir / "other.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir.c_str(), 1);

  auto client = MakeClient(trusted.Pem());
  Result refused = RunSync(client->Send(Get(server.Url("/auth/v2/check")), {}));
  auto trusting = MakeClient(other.Pem());
  Result accepted = RunSync(trusting->Send(Get(server.Url("/auth/v2/check")), {}));

  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("CURL_CA_BUNDLE");
  ::unsetenv("SSL_CERT_DIR");
  std::filesystem::remove_all(dir);

  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(CurlCode(refused), kPeerNotVerified) << refused.error().Text();
  EXPECT_TRUE(accepted.has_value()) << accepted.error().Text();
  EXPECT_EQ(server.Requests().size(), 1u);  // the trusting client's only
}

TEST(ClientTrustTest, CertificateForAnotherNameFails) {
  TestCa ca;
  FakeHttpsServer server(ca.Issue({"other.quorvane.test"}, {}));
  auto client = MakeClient(ca.Pem());
  Result result = RunSync(client->Send(Get(server.Url("/auth/v2/check")), {}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(CurlCode(result), kPeerNotVerified) << result.error().Text();
  EXPECT_TRUE(server.Requests().empty());
}

TEST(ClientTrustTest, CreateRefusesATrustSetWithoutCertificates) {
  const char* sets[] = {"", "not a certificate", "-----BEGIN CERTIFICATE-----\n-----END "};
  for (const char* pem : sets) {
    SCOPED_TRACE(pem);
    ClientOptions options;
    options.trusted_pem = pem;
    options.proxy_env = {};
    auto client = Client::Create(std::move(options));
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().Text(), "https: the trusted roots hold no PEM certificate");
  }
}

TEST_P(ClientTest, TunnelsThroughTheProxyOfTheEnvironment) {
  FakeProxy proxy;
  ProxyEnvironment env;
  env.HTTPS_PROXY = proxy.Url();
  auto client = MakeClient(ca_.Pem(), env);
  std::string url = server_.Url("/auth/v2/check", kProxiedHost);
  Result result = RunSync(client->Send(Get(url), {}));
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(result->status, 200);
  const std::string target = std::string(kProxiedHost) + ":" + std::to_string(server_.Port());
  EXPECT_EQ(proxy.Targets(), std::vector<std::string>{target});
  std::vector<FakeRequest> seen = server_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Host"), target);
}

TEST_P(ClientTest, RefusedProxyChoiceFailsBeforeSending) {
  ProxyEnvironment env;
  env.HTTP_PROXY = "http://127.0.0.1:9";
  env.REQUEST_METHOD = "POST";
  auto client = MakeClient(ca_.Pem(), env);
  std::string url = server_.Url("/auth/v2/check", kProxiedHost);
  Result result = RunSync(client->Send(Get(url), {}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(),
            "GET " + url +
                ": proxy: refusing HTTP_PROXY for an HTTPS request while REQUEST_METHOD is set");
  EXPECT_EQ(server_.Connections(), 0u);
}

TEST_P(ClientTest, OnlyHttpsUrls) {
  std::string url = "http://127.0.0.1:" + std::to_string(server_.Port()) + "/auth/v2/check";
  Result result = Send(Get(url));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(CurlCode(result), 1) << result.error().Text();  // CURLE_UNSUPPORTED_PROTOCOL
  EXPECT_EQ(server_.Connections(), 0u);
}

asio::awaitable<void> CheckResumesHere(const Client& client, std::string url,
                                       std::thread::id runner, bool& resumed_here) {
  auto executor = co_await asio::this_coro::executor;
  Result result = co_await client.Send(Get(std::move(url)), {});
  resumed_here = result.has_value() && std::this_thread::get_id() == runner &&
                 executor.target<asio::io_context::executor_type>() != nullptr &&
                 executor.target<asio::io_context::executor_type>()->running_in_this_thread();
}

TEST_P(ClientTest, ResumesOnTheCallersExecutor) {
  asio::io_context io;
  bool resumed_here = false;
  std::thread::id runner;
  std::thread thread([&] {
    runner = std::this_thread::get_id();
    asio::co_spawn(io, CheckResumesHere(*client_, server_.Url("/"), runner, resumed_here),
                   [](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                   });
    io.run();
  });
  thread.join();
  EXPECT_TRUE(resumed_here);
}

asio::awaitable<void> FetchPath(const Client& client, std::string base, int i, int& matched) {
  std::string path = "/call/" + std::to_string(i);
  Result result = co_await client.Send(Get(base + path), {});
  if (result.has_value() && result->status == 200 && result->body == path) ++matched;
}

TEST_P(ClientTest, ManyConcurrentCallsAllComplete) {
  server_.SetResponder([](const FakeRequest& r) { return FakeReply::Answer(200, r.target); });
  constexpr int kCalls = 200;
  ASSERT_TRUE(Send(Get(server_.Url("/first"))).has_value());
  asio::io_context io;
  int matched = 0;
  for (int i = 0; i < kCalls; ++i) {
    asio::co_spawn(io, FetchPath(*client_, server_.Url(""), i, matched), asio::detached);
  }
  io.run();
  EXPECT_EQ(matched, kCalls);
  EXPECT_EQ(server_.Requests().size(), static_cast<std::size_t>(kCalls) + 1);
  // Over h2 they share the first call's connection, a stream each.
  if (Http2()) {
    EXPECT_EQ(server_.Connections(), 1u);
  }
}

// Holds "/held", answers "after" to every other target.
FakeReply HoldOnlyHeld(const FakeRequest& request) {
  return request.target == "/held" ? FakeReply::Hold() : FakeReply::Answer(200, "after");
}

asio::awaitable<void> SendInto(const Client& client, std::string url, std::optional<Result>& out) {
  out = co_await client.Send(Get(std::move(url)), {});
}

TEST_P(ClientTest, DestroyingTheClientEndsPendingCalls) {
  server_.SetResponder(Script({FakeReply::Hold()}));
  asio::io_context io;
  std::optional<Result> result;
  std::string url = server_.Url("/auth/v2/auth");
  asio::co_spawn(io, SendInto(*client_, url, result), asio::detached);
  std::thread thread([&] { io.run(); });
  ASSERT_TRUE(server_.WaitForRequests(1));
  client_.reset();
  thread.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().Text(), "GET " + url + ": the HTTPS client was closed");
}

TEST_P(ClientTest, DestroyingTheCallersIoContextDropsPendingCalls) {
  server_.SetResponder(HoldOnlyHeld);
  std::optional<Result> result;
  {
    asio::io_context io;
    asio::co_spawn(io, SendInto(*client_, server_.Url("/held"), result), asio::detached);
    std::thread thread([&] { io.run(); });
    ASSERT_TRUE(server_.WaitForRequests(1));
    io.stop();
    thread.join();
  }  // the io_context goes with the call pending
  EXPECT_FALSE(result.has_value());
  Result later = Send(Get(server_.Url("/later")));
  ASSERT_TRUE(later.has_value()) << later.error().Text();
  EXPECT_EQ(later->body, "after");
}

asio::awaitable<std::size_t> SendOrTimer(const Client& client, std::string url) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
  auto first =
      co_await (client.Send(Get(std::move(url)), {}) || timer.async_wait(asio::use_awaitable));
  co_return first.index();
}

TEST_P(ClientTest, CancellationEndsTheCall) {
  server_.SetResponder(HoldOnlyHeld);
  EXPECT_EQ(RunSync(SendOrTimer(*client_, server_.Url("/held"))), 1u);
  Result later = Send(Get(server_.Url("/later")));
  ASSERT_TRUE(later.has_value()) << later.error().Text();
  EXPECT_EQ(later->body, "after");
}

// Held calls beyond the streams a server allows on one connection go out on another
// connection instead of waiting for a free stream.
TEST(ClientHttp2Test, CallsBeyondTheServersStreamLimitGetAnotherConnection) {
  TestCa ca;
  FakeHttpsServer server(ca.Issue({"localhost"}), true, 10);
  server.SetResponder(Script({FakeReply::Hold()}));
  auto client = MakeClient(ca.Pem());
  constexpr int kCalls = 25;
  asio::io_context io;
  std::vector<std::optional<Result>> results(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    asio::co_spawn(io, SendInto(*client, server.Url("/held"), results[i]), asio::detached);
  }
  std::thread thread([&] { io.run(); });
  bool all_arrived = server.WaitForRequests(kCalls, std::chrono::seconds(10));
  std::size_t connections = server.Connections();
  client.reset();
  thread.join();
  EXPECT_TRUE(all_arrived) << server.Requests().size() << " arrived";
  EXPECT_GE(connections, 3u);
}

// Calls at once over HTTP/1.1 take a connection each; once they have ended, no more than
// max_idle_connections stay open, and the rest are closed.
TEST(ClientIdleTest, NoMoreConnectionsThanTheBoundStayOpenAfterABurst) {
  TestCa ca;
  FakeHttpsServer server(ca.Issue({"localhost"}));
  server.SetResponder(
      [](const FakeRequest&) { return FakeReply::AnswerAtRelease(200, "answered"); });
  ClientOptions options;
  options.trusted_pem = ca.Pem();
  options.proxy_env = {};
  options.max_idle_connections = 3;
  auto client = Client::Create(std::move(options));
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  constexpr int kCalls = 12;
  asio::io_context io;
  std::vector<std::optional<Result>> results(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    asio::co_spawn(io, SendInto(**client, server.Url("/auth/v2/auth"), results[i]), asio::detached);
  }
  std::thread thread([&] { io.run(); });
  const bool all_arrived = server.WaitForRequests(kCalls);
  server.Release();
  thread.join();
  EXPECT_TRUE(all_arrived) << server.Requests().size() << " arrived";
  for (const std::optional<Result>& result : results) {
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << result->error().Text();
    EXPECT_EQ((*result)->body, "answered");
  }
  EXPECT_EQ(server.Connections(), static_cast<std::size_t>(kCalls));
  EXPECT_LE(TcpConnectionsTo(getpid(), server.Port()), 3);
}

// libcurl reports a socket() that found no descriptor as a connection that failed, and a
// resolver that could not start (its socketpair found none) as a name that did not resolve;
// the failure tells both apart from the real thing.
TEST(ClientDescriptorTest, AFailureForWantOfADescriptorSaysSo) {
  TestCa ca;
  ClosedTcpPort closed;
  auto client = MakeClient(ca.Pem());
  const std::string refused = "https://127.0.0.1:" + std::to_string(closed.Port()) + "/check";
  struct Case {
    const char* what;
    std::string url;
    bool descriptors;
    int code;
    bool no_descriptor;
  };
  const Case cases[] = {
      {"a refused connection", refused, true, kCouldNotConnect, false},
      {"no descriptor for the socket", refused, false, kCouldNotConnect, true},
      // A name libcurl hands to its resolver thread; the thread never starts.
      {"no descriptor for the resolver", "https://duo.quorvane.invalid/check", false,
       kCouldNotResolve, true},
  };
  asio::io_context io;  // made before any descriptor runs out, as a serving thread's is
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<NoDescriptorFree> none;
    if (!c.descriptors) none.emplace();
    Result result = RunSync(io, client->Send(Get(c.url), {}));
    none.reset();
    ASSERT_FALSE(result.has_value());
    const CurlFailure* failure = result.error().Find<CurlFailure>();
    ASSERT_NE(failure, nullptr) << result.error().Text();
    EXPECT_EQ(failure->code, c.code) << result.error().Text();
    EXPECT_EQ(failure->no_descriptor, c.no_descriptor) << result.error().Text();
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, ClientTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Http2" : "Http1";
                         });

}  // namespace
}  // namespace quorvane::https
