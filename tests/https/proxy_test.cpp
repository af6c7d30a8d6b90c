#include "https/proxy.h"

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/quote.h"
#include "https/client.h"

namespace quorvane::https {
namespace {

constexpr const char* kRefused = "!";  // the row expects the REQUEST_METHOD refusal

struct ProxyCase {
  const char* name;
  // Variables; nullptr: unset.
  const char* HTTPS_PROXY = nullptr;
  const char* https_proxy = nullptr;
  const char* HTTP_PROXY = nullptr;
  const char* http_proxy = nullptr;
  const char* NO_PROXY = nullptr;
  const char* no_proxy = nullptr;
  const char* REQUEST_METHOD = nullptr;
  // The request and the expected proxy ("" direct, kRefused the error).
  const char* host = "api.example.com";
  int port = 443;
  const char* want = "";
};

std::optional<std::string> Value(const char* v) {
  return v == nullptr ? std::nullopt : std::optional<std::string>(v);
}

const ProxyCase kProxyCases[] = {
    {.name = "nothing set: direct"},
    {.name = "HTTPS_PROXY", .HTTPS_PROXY = "http://p.test:3128", .want = "http://p.test:3128"},
    {.name = "https_proxy", .https_proxy = "http://q.test:3128", .want = "http://q.test:3128"},
    {.name = "HTTPS_PROXY before https_proxy",
     .HTTPS_PROXY = "http://p.test:1",
     .https_proxy = "http://q.test:2",
     .want = "http://p.test:1"},
    {.name = "an empty HTTPS_PROXY names nothing",
     .HTTPS_PROXY = "",
     .https_proxy = "http://q.test:2",
     .want = "http://q.test:2"},
    {.name = "HTTP_PROXY as the fall-back",
     .HTTP_PROXY = "http://h.test:8080",
     .want = "http://h.test:8080"},
    {.name = "http_proxy as the fall-back",
     .http_proxy = "http://l.test:8080",
     .want = "http://l.test:8080"},
    {.name = "HTTP_PROXY before http_proxy",
     .HTTP_PROXY = "http://h.test:1",
     .http_proxy = "http://l.test:2",
     .want = "http://h.test:1"},
    {.name = "HTTPS_PROXY before HTTP_PROXY",
     .HTTPS_PROXY = "http://p.test:1",
     .HTTP_PROXY = "http://h.test:2",
     .want = "http://p.test:1"},
    {.name = "the fall-back refused under CGI",
     .HTTP_PROXY = "http://h.test:8080",
     .REQUEST_METHOD = "GET",
     .want = kRefused},
    {.name = "http_proxy refused under CGI too",
     .http_proxy = "http://l.test:8080",
     .REQUEST_METHOD = "POST",
     .want = kRefused},
    {.name = "HTTPS_PROXY is no fall-back: used under CGI",
     .HTTPS_PROXY = "http://p.test:1",
     .HTTP_PROXY = "http://h.test:2",
     .REQUEST_METHOD = "GET",
     .want = "http://p.test:1"},
    {.name = "CGI without any proxy: direct", .REQUEST_METHOD = "GET"},
    {.name = "a direct host never meets the CGI refusal",
     .HTTP_PROXY = "http://h.test:8080",
     .NO_PROXY = "example.com",
     .REQUEST_METHOD = "GET"},
    {.name = "no scheme: an http proxy",
     .HTTPS_PROXY = "p.test:3128",
     .want = "http://p.test:3128"},
    {.name = "other schemes kept",
     .HTTPS_PROXY = "socks5://p.test:1080",
     .want = "socks5://p.test:1080"},
    {.name = "an https proxy kept",
     .HTTPS_PROXY = "https://p.test:443",
     .want = "https://p.test:443"},

    {.name = "NO_PROXY *", .HTTPS_PROXY = "http://p.test:1", .NO_PROXY = "*"},
    {.name = "NO_PROXY * among others",
     .HTTPS_PROXY = "http://p.test:1",
     .NO_PROXY = "other.test, *"},
    {.name = "domain matches a subdomain",
     .HTTPS_PROXY = "http://p.test:1",
     .NO_PROXY = "example.com"},
    {.name = "domain matches itself",
     .HTTPS_PROXY = "http://p.test:1",
     .NO_PROXY = "example.com",
     .host = "example.com"},
    {.name = "leading dot matches the domain itself",
     .HTTPS_PROXY = "http://p.test:1",
     .NO_PROXY = ".example.com",
     .host = "example.com"},
    {.name = "leading dot matches a subdomain",
     .HTTPS_PROXY = "http://p.test:1",
     .NO_PROXY = ".example.com"},
    {.name = "a name is no suffix of another label",
     .HTTPS_PROXY = "http://p.test:1",
     .NO_PROXY = "ample.com",
     .host = "example.com",
     .want = "http://p.test:1"},
    {.name = "a subdomain entry does not cover its parent",
     .HTTPS_PROXY = "http://p.test:1",
     .NO_PROXY = "api.example.com",
     .host = "example.com",
     .want = "http://p.test:1"},
    {.name = "names compare without regard to case",
     .HTTPS_PROXY = "http://p.test:1",
     .NO_PROXY = "EXAMPLE.com",
     .host = "Api.Example.COM"},
    {.name = "blanks around entries",
     .HTTPS_PROXY = "http://p.test:1",
     .NO_PROXY = " other.test ,  example.com ,"},
    {.name = "port matches", .HTTPS_PROXY = "http://p.test:1", .NO_PROXY = "example.com:443"},
    {.name = "port differs",
     .HTTPS_PROXY = "http://p.test:1",
     .NO_PROXY = "example.com:443",
     .port = 8443,
     .want = "http://p.test:1"},
    {.name = "IPv4 address",
     .HTTPS_PROXY = "http://p.test:1",
     .NO_PROXY = "192.0.2.10",
     .host = "192.0.2.10"},
    {.name = "another IPv4 address",
     .HTTPS_PROXY = "http://p.test:1",
     .NO_PROXY = "192.0.2.10",
     .host = "192.0.2.11",
     .want = "http://p.test:1"},
    {.name = "IPv4 address with port",
     .HTTPS_PROXY = "http://p.test:1",
     .NO_PROXY = "192.0.2.10:8443",
     .host = "192.0.2.10",
     .port = 8443},
    {.name = "IPv4 range",
     .HTTPS_PROXY = "http://p.test:1",
     .NO_PROXY = "192.0.2.0/24",
     .host = "192.0.2.200"},
    {.name = "outside the IPv4 range",
     .HTTPS_PROXY = "http://p.test:1",
     .NO_PROXY = "192.0.2.0/24",
     .host = "192.0.3.1",
     .want = "http://p.test:1"},
    {.name = "IPv4 range not on a byte boundary",
     .HTTPS_PROXY = "http://p.test:1",
     .NO_PROXY = "10.64.0.0/10",
     .host = "10.127.255.255"},
    {.name = "just outside it",
     .HTTPS_PROXY = "http://p.test:1",
     .NO_PROXY = "10.64.0.0/10",
     .host = "10.128.0.0",
     .want = "http://p.test:1"},
    {.name = "IPv6 address",
     .HTTPS_PROXY = "http://p.test:1",
     .NO_PROXY = "2001:db8::1",
     .host = "2001:db8::1"},
    {.name = "IPv6 address in brackets with port",
     .HTTPS_PROXY = "http://p.test:1",
     .NO_PROXY = "[2001:db8::1]:443",
     .host = "2001:db8::1"},
    {.name = "IPv6 address, other port",
     .HTTPS_PROXY = "http://p.test:1",
     .NO_PROXY = "[2001:db8::1]:443",
     .host = "2001:db8::1",
     .port = 8443,
     .want = "http://p.test:1"},
    {.name = "IPv6 range",
     .HTTPS_PROXY = "http://p.test:1",
     .NO_PROXY = "2001:db8::/32",
     .host = "2001:db8:ffff::1"},
    {.name = "outside the IPv6 range",
     .HTTPS_PROXY = "http://p.test:1",
     .NO_PROXY = "2001:db8::/32",
     .host = "2001:db9::1",
     .want = "http://p.test:1"},
    {.name = "a name entry never matches an address",
     .HTTPS_PROXY = "http://p.test:1",
     .NO_PROXY = "example.com",
     .host = "192.0.2.10",
     .want = "http://p.test:1"},
    {.name = "an address entry never matches a name",
     .HTTPS_PROXY = "http://p.test:1",
     .NO_PROXY = "192.0.2.10",
     .want = "http://p.test:1"},
    {.name = "no_proxy when NO_PROXY is unset",
     .HTTPS_PROXY = "http://p.test:1",
     .no_proxy = "example.com"},
    {.name = "NO_PROXY before no_proxy",
     .HTTPS_PROXY = "http://p.test:1",
     .NO_PROXY = "other.test",
     .no_proxy = "example.com",
     .want = "http://p.test:1"},

    {.name = "localhost always direct", .HTTPS_PROXY = "http://p.test:1", .host = "localhost"},
    {.name = "LOCALHOST always direct", .HTTPS_PROXY = "http://p.test:1", .host = "LOCALHOST"},
    {.name = "127.0.0.1 always direct", .HTTPS_PROXY = "http://p.test:1", .host = "127.0.0.1"},
    {.name = "all of 127/8 direct", .HTTPS_PROXY = "http://p.test:1", .host = "127.8.9.10"},
    {.name = "::1 always direct", .HTTPS_PROXY = "http://p.test:1", .host = "::1"},
    {.name = "loopback direct under CGI",
     .HTTP_PROXY = "http://h.test:1",
     .REQUEST_METHOD = "GET",
     .host = "127.0.0.1"},
    {.name = "a name under localhost is not loopback",
     .HTTPS_PROXY = "http://p.test:1",
     .host = "localhost.example.com",
     .want = "http://p.test:1"},
};

TEST(ProxyTest, ChoosesByTheEnvironment) {
  for (const ProxyCase& c : kProxyCases) {
    SCOPED_TRACE(c.name);
    ProxyEnvironment env;
    env.HTTPS_PROXY = Value(c.HTTPS_PROXY);
    env.https_proxy = Value(c.https_proxy);
    env.HTTP_PROXY = Value(c.HTTP_PROXY);
    env.http_proxy = Value(c.http_proxy);
    env.NO_PROXY = Value(c.NO_PROXY);
    env.no_proxy = Value(c.no_proxy);
    env.REQUEST_METHOD = Value(c.REQUEST_METHOD);
    auto proxy = ChooseProxy(env, c.host, static_cast<std::uint16_t>(c.port));
    if (std::string(c.want) == kRefused) {
      ASSERT_FALSE(proxy.has_value());
      EXPECT_EQ(proxy.error().Text(),
                "proxy: refusing HTTP_PROXY for an HTTPS request while REQUEST_METHOD is set");
    } else {
      ASSERT_TRUE(proxy.has_value()) << proxy.error().Text();
      EXPECT_EQ(*proxy, c.want);
    }
  }
}

struct ProxyUrlCase {
  const char* proxy;  // as ChooseProxy gives it; every password holds "pw"
  const char* error;  // the whole error text; nullptr: usable
};

constexpr ProxyUrlCase kProxyUrlCases[] = {
    {"http://u:fake-proxy-pw@127.0.0.1:X:99",
     R"(proxy: invalid proxy URL "http://***@127.0.0.1:X:99": Port number was not a decimal )"
     "number between 0 and 65535"},
    {"http://u:fake%2Dproxy%2Dpw@127.0.0.1:99999",
     R"(proxy: invalid proxy URL "http://***@127.0.0.1:99999": Port number was not a decimal )"
     "number between 0 and 65535"},
    {"http://u:fake-proxy-pw@127.0.0.1:99\r\n2026/01/01 00:00:00 Starting server",
     R"(proxy: invalid proxy URL "http://***@127.0.0.1:99\r\n2026/01/01 00:00:00 Starting )"
     R"(server": Bad path)"},
    {"http://u:fake\r\nproxy-pw@127.0.0.1:99",
     R"(proxy: invalid proxy URL "http://***@127.0.0.1:99": Bad password)"},
    {"http://u:fake@proxy-pw@127.0.0.1:99",
     R"(proxy: invalid proxy URL "http://***@127.0.0.1:99": Bad hostname)"},
    {"http://u:fake/proxy-pw@127.0.0.1:99",
     R"(proxy: invalid proxy URL "http://***@127.0.0.1:99": Port number was not a decimal )"
     "number between 0 and 65535"},
    {"http://u:a://pw@127.0.0.1:99",
     R"(proxy: invalid proxy URL "http://***@127.0.0.1:99": Port number was not a decimal )"
     "number between 0 and 65535"},
    {"http://u:fake-proxy-pw@[::1",
     R"(proxy: invalid proxy URL "http://***@[::1": Bad IPv6 address)"},
    {"ftp://u:fake-proxy-pw@127.0.0.1:21",
     R"(proxy: invalid proxy URL "ftp://***@127.0.0.1:21": unsupported proxy scheme "ftp")"},
    {"http://u:fake-proxy-pw@p.test:3128", nullptr},
    {"SOCKS5h://u:fake-proxy-pw@p.test:1080", nullptr},
    {"https://p.test:443", nullptr},
};

TEST(ProxyTest, InvalidProxyUrlIsRefusedWithItsUserinfoHidden) {
  for (const ProxyUrlCase& c : kProxyUrlCases) {
    SCOPED_TRACE(Quote(HideUserinfo(c.proxy)));
    auto usable = CheckProxyUrl(c.proxy);
    if (c.error == nullptr) {
      EXPECT_TRUE(usable.has_value()) << usable.error().Text();
      continue;
    }
    ASSERT_FALSE(usable.has_value());
    EXPECT_EQ(usable.error().Text(), c.error);
    EXPECT_EQ(usable.error().Text().find("pw"), std::string::npos);
  }
}

TEST(ProxyTest, HidesUserinfoOfAnyShape) {
  constexpr std::pair<const char*, const char*> kShown[] = {
      {"http://p.test:3128", "http://p.test:3128"},
      {"http://u@p.test:3128", "http://***@p.test:3128"},
      {"http://@p.test:3128", "http://***@p.test:3128"},
      {"u:pw@p.test:3128", "***@p.test:3128"},
      {"u:a://pw@p.test:3128", "***@p.test:3128"},
      {"u:pw@p.test/x://y", "***@p.test/x://y"},
      {"http://u:a://b@pw@p.test:3128", "http://***@p.test:3128"},
  };
  for (const auto& [url, shown] : kShown) EXPECT_EQ(HideUserinfo(url), shown);
}

TEST(ProxyTest, ReadsTheProcessEnvironment) {
  ::setenv("HTTPS_PROXY", "http://from-env.test:3128", 1);
  ::unsetenv("https_proxy");
  ::setenv("no_proxy", "example.org", 1);
  ProxyEnvironment env = ProxyEnvironment::FromProcess();
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("no_proxy");
  EXPECT_EQ(env.HTTPS_PROXY, "http://from-env.test:3128");
  EXPECT_EQ(env.https_proxy, std::nullopt);
  EXPECT_EQ(env.no_proxy, "example.org");
}

}  // namespace
}  // namespace quorvane::https
