// A proxy variable that libcurl cannot use, as an operator meets it: the server binary with Duo
// on ends start-up at the Duo check with one fatal line that names the proxy URL with its
// userinfo as *** and its control characters escaped. The Duo service is the fake of
// tests/support/fake_duo.*, under a name that is not loopback (loopback is always reached
// direct); nothing reaches it, since the call ends before it connects.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/capture.h"
#include "support/fake_duo.h"
#include "support/process.h"
#include "support/quorvane_server.h"
#include "support/slapd.h"
#include "support/slapd_suite.h"

namespace quorvane::testing {
namespace {

using Lines = std::vector<std::string>;

constexpr std::string_view kProxyPassword = "fake-proxy-pw";

struct ProxyCase {
  const char* what;
  std::string_view https_proxy;  // "{pw}" stands for kProxyPassword
  std::string_view shown;        // the URL as the fatal line shows it, between its quotes
  std::string_view reason;
};

constexpr ProxyCase kCases[] = {
    {"a port that is no number", "http://u:{pw}@127.0.0.1:X:99", "http://***@127.0.0.1:X:99",
     "Port number was not a decimal number between 0 and 65535"},
    {"a forged line after CR LF",
     "http://u:{pw}@127.0.0.1:X:99\r\n2026/01/01 00:00:00 Starting server on 127.0.0.1:1812",
     R"(http://***@127.0.0.1:X:99\r\n2026/01/01 00:00:00 Starting server on 127.0.0.1:1812)",
     "Bad path"},
};

class ProxyUrlTest : public SlapdSuite {};

TEST_F(ProxyUrlTest, InvalidProxyEndsStartUpWithoutItsPassword) {
  for (const ProxyCase& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeDuo duo(kFakeDuoIKey, kFakeDuoSKey, "duo-proxy.test:{port}");
    ServerConfig config;
    config.listen = fmt::format("127.0.0.1:{}", FreePort(true));
    config.secret = "proxy-url-test-fake-radius-secret";
    config.addr = slapd_->LdapUrl();
    config.user_dn = kUserDnTemplate;
    config.duo_enabled = true;
    config.duo_ikey = kFakeDuoIKey;
    config.duo_skey = kFakeDuoSKey;
    config.duo_api_host = duo.ApiHost();
    std::vector<std::string> secrets = KnownSecrets(config);
    secrets.emplace_back(kProxyPassword);

    std::string https_proxy(c.https_proxy);
    https_proxy.replace(https_proxy.find("{pw}"), 4, kProxyPassword);
    TempDir dir;
    ProcessOptions options;
    options.args = {"-c", dir.Write("quorvane.gcfg", ConfigText(config))};
    options.cwd = dir.Path();
    options.env["RADIUS_SERVER_CONFIG_PATH"] = std::nullopt;
    for (const char* name :
         {"https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
      options.env[name] = std::nullopt;
    }
    options.env["HTTPS_PROXY"] = https_proxy;
    const ProcessResult r = RunQuorvane(options);

    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    ExpectNoSecret("standard error", r.err, secrets);
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << "a raw CR on standard error";
    // Every line has its stamp (StripStamps fails the test otherwise), and the fatal line is
    // one line after the Duo start.
    Lines lines = StripStamps(Redact(r.err, secrets));
    if (lines.size() > 2) lines.erase(lines.begin(), lines.end() - 2);
    EXPECT_EQ(lines,
              (Lines{"DUO MFA is enabled. Initiating DUO client for API endpoint " + duo.ApiHost(),
                     fmt::format("Failed to initiate Duo client: GET https://{}/auth/v2/"
                                 "check: proxy: invalid proxy URL \"{}\": {}",
                                 duo.ApiHost(), c.shown, c.reason)}));
    EXPECT_EQ(duo.Requests().size(), 0u);
  }
}

}  // namespace
}  // namespace quorvane::testing
