// The directory's local socket named as OpenLDAP writes it, the path percent-escaped into the
// host of an ldapi URL: start-up connects through it and requests are checked over it.
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/capture.h"
#include "support/quorvane_server.h"
#include "support/radius_client.h"
#include "support/slapd.h"

namespace quorvane::testing {
namespace {

constexpr std::string_view kSecret = "ldapi-fake-radius-secret";

// "ldapi://%2Fdir%2Fldapi" for the socket at "/dir/ldapi".
std::string HostForm(std::string_view path) {
  std::string url = "ldapi://";
  for (const char c : path) {
    if (c == '/') {
      url += "%2F";
    } else if (c == '%') {
      url += "%25";
    } else {
      url += c;
    }
  }
  return url;
}

TEST(LdapiUrlTest, EscapedSocketPathInTheHostServes) {
  Slapd slapd;
  constexpr std::string_view kPathForm = "ldapi://";
  ASSERT_TRUE(slapd.LdapiUrl().starts_with(kPathForm));
  const std::string url = HostForm(slapd.LdapiUrl().substr(kPathForm.size()));
  ASSERT_EQ(url.find('/', kPathForm.size()), std::string::npos) << url;

  ServerConfig config;
  config.secret = kSecret;
  config.addr = url;
  config.user_dn = kUserDnTemplate;
  config.base_dn = kBaseDn;
  config.user = kServiceDn;
  config.password = kServicePassword;
  config.group_filter = "(&(uid={{username}})(employeeType=vpn))";
  QuorvaneServer server(config);

  const std::vector<std::string> err = StripStamps(server.Err());
  const std::vector<std::string> tail(err.end() - 3, err.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"Checking connection to LDAP server " + url,
                                            "Successful connection to LDAP server",
                                            "Starting server on " + server.Listen()}));

  struct Case {
    std::string_view user, password;
    int code;
  };
  constexpr Case kCases[] = {{"ann", "ann-password", 2}, {"ann", "not-anns-password", 3}};
  RadiusClient client(server.Port());
  std::uint8_t identifier = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    const std::string request = EncodeRequest({.identifier = ++identifier,
                                               .user_name = std::string(c.user),
                                               .user_password = std::string(c.password)},
                                              kSecret);
    client.Send(request);
    const auto reply = client.Receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(CheckReply(*reply, request, kSecret), "");
    EXPECT_EQ(reply->at(0), c.code);
  }
}

}  // namespace
}  // namespace quorvane::testing
