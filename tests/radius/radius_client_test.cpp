// The test client is the server tests' measure, so it is held to the RFC examples itself.
#include "support/radius_client.h"

#include <gtest/gtest.h>

namespace quorvane::testing {
namespace {

constexpr std::string_view kSecret = "xyzzy5461";

TEST(RadiusClientTest, BuildsRfcRequestsAndChecksRfcReply) {
  RadiusRequest access{
      .code = 1,
      .identifier = 0,
      .authenticator = Unhex("0f403f9473978057bd83d5cb98f4227a"),
      .user_name = "nemo",
      .user_password = "arctangent",
      .attributes = {{4, Unhex("c0a80110")}, {5, Unhex("00000003")}},
  };
  // RFC 2865 section 7.1.
  const std::string request = EncodeRequest(access, kSecret);
  EXPECT_EQ(Hex(request),
            "010000380f403f9473978057bd83d5cb98f4227a01066e656d6f02120dbe708d93d413ce3196e43f78"
            "2a0aee0406c0a80110050600000003");
  const std::string accept =
      Unhex("0200002686fe220e7624ba2a1005f6bf9b55e0b20606000000010f06000000000e06c0a80103");
  // The RFC's reply verifies, but is unsigned: our server signs every reply.
  EXPECT_EQ(CheckReply(accept, request, kSecret), "reply lacks a leading Message-Authenticator");
  EXPECT_EQ(CheckReply(accept, request, "another-secret"),
            "Response Authenticator does not verify");

  // RFC 5997 section 6.
  RadiusRequest status{
      .code = 12,
      .identifier = 0xda,
      .authenticator = Unhex("8a54f4686fb394c52866e302185d0623"),
      .message_authenticator = true,
  };
  EXPECT_EQ(Hex(EncodeRequest(status, kSecret)),
            "0cda00268a54f4686fb394c52866e302185d062350125a665e2e1e8411f3e243822097c84fa3");
}

}  // namespace
}  // namespace quorvane::testing
