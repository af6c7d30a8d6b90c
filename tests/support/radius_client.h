// A small RADIUS client for tests: builds requests (User-Name, hidden User-Password, optional
// Message-Authenticator, computed Request Authenticators), sends raw datagrams over UDP and
// waits for replies with a bound, and checks replies. Its MD5 and HMAC work is its own, apart
// from the server's codec, so that the two check each other. Not thread-safe; one per test.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/hex.h"

namespace quorvane::testing {

// Octets are kept in std::string here: easy to compare, print as hex and slice.

struct RadiusAttribute {
  std::uint8_t type;
  std::string value;
};

struct RadiusRequest {
  std::uint8_t code = 1;  // Access-Request
  std::uint8_t identifier = 0;
  // For codes 1 and 12: 16 octets, or empty for the fixed test value below. For 4, 40 and
  // 43 it is computed over the packet (RFC 2866 section 3, RFC 5176 section 3.5).
  std::string authenticator{};
  std::optional<std::string> user_name{};
  std::optional<std::string> user_password{};  // hidden as RFC 2865 section 5.2 says
  std::vector<RadiusAttribute> attributes{};   // after User-Name and User-Password
  bool message_authenticator = false;          // appended last, RFC 3579 section 3.2
};

// The Request Authenticator used when a request names none.
inline constexpr std::string_view kTestAuthenticator = "0123456789abcdef";

std::string EncodeRequest(const RadiusRequest& request, std::string_view secret);
std::string HidePassword(std::string_view password, std::string_view secret,
                         std::string_view request_authenticator);

// What is wrong with `reply` as the answer to `request`: empty when it is a well-formed
// Access-Accept, Access-Reject or Access-Challenge with the request's identifier, a Response Authenticator that
// verifies, and a first attribute that is a Message-Authenticator and verifies, whether or not
// the request carried one.
std::string CheckReply(std::string_view reply, std::string_view request, std::string_view secret);

class RadiusClient {
 public:
  // A UDP socket on an ephemeral port of `host` ("127.0.0.1" or "::1"), sending to `port` of
  // `host`; or, when `source` is given (another loopback address of the same family, such as
  // "127.0.0.2"), on an ephemeral port of `source`, sending to `port` of `host`.
  explicit RadiusClient(int port, std::string host = "127.0.0.1", std::string source = "");
  ~RadiusClient();
  RadiusClient(const RadiusClient&) = delete;
  RadiusClient& operator=(const RadiusClient&) = delete;

  void Send(std::string_view datagram);
  // The next datagram received, or nullopt when none comes within `limit`.
  std::optional<std::string> Receive(std::chrono::milliseconds limit = std::chrono::seconds(10));
  int LocalPort() const;

 private:
  int fd_ = -1;
  std::vector<char> server_;  // the server's sockaddr
};

}  // namespace quorvane::testing
