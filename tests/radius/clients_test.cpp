// The clients table and the acceptance rules that depend on a client's settings.
#include "radius/clients.h"

#include <cstddef>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "radius/acceptance.h"
#include "support/radius_client.h"

namespace quorvane::radius {
namespace {

ClientNetworks Networks(std::initializer_list<std::string_view> entries) {
  ClientNetworks networks;
  for (std::string_view entry : entries) EXPECT_TRUE(networks.Add(entry).has_value()) << entry;
  return networks;
}

Client Named(std::string name) {
  return {.name = std::move(name), .secret = "fake-secret-of-a-section"};
}

// The most specific network wins, whichever section lists it and in whatever order; a source
// that none lists falls to the default client, within its allow-list.
TEST(ClientTableTest, FindsTheSectionWithTheLongestMatchingPrefix) {
  ClientTable table;
  table.SetDefault({.name = "", .secret = "fake-default-secret"}, Networks({"192.0.2.0/24"}));
  ASSERT_TRUE(table.Add(Named("one"), Networks({"10.1.2.3", "2001:db8::1"})).has_value());
  ASSERT_TRUE(table.Add(Named("wide"), Networks({"10.0.0.0/8", "2001:db8::/32"})).has_value());
  ASSERT_TRUE(table.Add(Named("narrow"), Networks({"10.1.0.0/16"})).has_value());
  struct Case {
    const char* source;
    const char* client;  // nullptr: none
  };
  const Case cases[] = {
      {"10.1.2.3", "one"},         {"::ffff:10.1.2.3", "one"}, {"10.1.2.4", "narrow"},
      {"10.2.0.1", "wide"},        {"2001:db8::1", "one"},     {"2001:db8::2", "wide"},
      {"192.0.2.9", ""},           {"198.51.100.1", nullptr},  {"::1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const Client* found = table.Find(asio::ip::make_address(c.source));
    if (c.client == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->name, c.client);
    }
  }
}

TEST(ClientTableTest, RefusesANetworkTwiceAndTakesNoDefaultWithoutASecret) {
  ClientTable table;
  ASSERT_TRUE(table.Add(Named("a"), Networks({"10.0.0.1", "10.0.0.0/8"})).has_value());
  auto twice = table.Add(Named("b"), Networks({"10.0.0.2", "10.0.0.1/32"}));
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(), "client sections \"a\" and \"b\" both list 10.0.0.1/32");
  auto v6 = table.Add(Named("c"), Networks({"2001:db8::/32"}));
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(table.Add(Named("d"), Networks({"2001:0db8::/32"})).error(),
            "client sections \"c\" and \"d\" both list 2001:db8::/32");
  // The default client has no secret: only the sections' sources are taken.
  EXPECT_EQ(table.Find(asio::ip::make_address("192.0.2.1")), nullptr);
  ASSERT_NE(table.Find(asio::ip::make_address("10.0.0.2")), nullptr);
}

// With LimitProxyState, a request that carries Proxy-State must prove the secret with a
// Message-Authenticator; without it, or with none, nothing changes.
TEST(AcceptanceTest, LimitProxyStateDropsProxyStateWithoutAMessageAuthenticator) {
  constexpr std::string_view kSecret = "fake-secret-of-a-section";
  constexpr std::uint8_t kProxyState = 33;
  struct Case {
    const char* what;
    bool limit;
    bool proxy_state;
    bool message_authenticator;
    bool accepted;
  };
  const Case cases[] = {
      {"limited, Proxy-State alone", true, true, false, false},
      {"limited, Proxy-State and a Message-Authenticator", true, true, true, true},
      {"limited, neither", true, false, false, true},
      {"not limited, Proxy-State alone", false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::RadiusRequest request{.identifier = 7, .user_name = "ann", .user_password = "pw"};
    if (c.proxy_state) request.attributes.push_back({kProxyState, "hop-1"});
    request.message_authenticator = c.message_authenticator;
    const std::string bytes = testing::EncodeRequest(request, kSecret);
    const Client client{.name = "nas",
                        .secret = std::string(kSecret),
                        .require_message_authenticator = false,
                        .limit_proxy_state = c.limit};
    const auto* first = reinterpret_cast<const std::byte*>(bytes.data());
    EXPECT_EQ(Authenticate(client, {first, bytes.size()}).has_value(), c.accepted);
  }
}

}  // namespace
}  // namespace quorvane::radius
