/*
 * Builds RADIUS packets, exchanges datagrams with the server and verifies its answers.
 * EncodeRequest lays out the whole packet with zeros where the length and digests belong, then
 * fills them in an order that matters, because the digests cover what was filled before.
 * CheckReply recomputes both digests of a reply from the request it answers, so a test must keep
 * the encoded request. RadiusClient moves bytes without looking at them, so malformed packets can
 * be sent as well.
 */
#include "support/radius_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace quorvane::testing {
namespace {

const unsigned char* Data(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string Md5(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!EVP_Digest(data.data(), data.size(), out, &size, EVP_md5(), nullptr)) return {};
  return std::string(reinterpret_cast<char*>(out), size);
}

std::string HmacMd5(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t size = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "MD5", nullptr, key.data(), key.size(), Data(data),
                data.size(), out, sizeof out, &size) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<char*>(out), size);
}

// Accounting-Request, Disconnect-Request and CoA-Request: their Request Authenticator is an MD5
// over the packet and the secret, not a value the sender picks.
bool HasComputedAuthenticator(std::uint8_t code) { return code == 4 || code == 40 || code == 43; }

// The Length octet counts the type and itself too, so a value of 253 octets gives 255, the most it
// can hold.
void AppendAttribute(std::string& packet, std::uint8_t type, std::string_view value) {
  EXPECT_LE(value.size(), 253u) << "attribute too long for its Length octet";
  packet.push_back(static_cast<char>(type));
  packet.push_back(static_cast<char>(value.size() + 2));
  packet.append(value);
}

}  // namespace

std::string HidePassword(std::string_view password, std::string_view secret,
                         std::string_view request_authenticator) {
  std::string plain(password);
  // Pads with zeros to a multiple of 16, and to one full block at least: 0 becomes 16, 16 stays
  // 16, 17 becomes (17 + 15) / 16 * 16 = 32.
  plain.resize(std::max<std::size_t>(16, (plain.size() + 15) / 16 * 16), '\0');
  std::string hidden;
  std::string previous(request_authenticator);
  for (std::size_t block = 0; block < plain.size(); block += 16) {
    // Blocks are chained: the first pad is made from the request authenticator, each later one
    // from the hidden block before it. The same authenticator must therefore stand in the packet
    // for the server to undo this.
    const std::string pad = Md5(std::string(secret) + previous);
    for (std::size_t i = 0; i < 16; ++i) hidden.push_back(plain[block + i] ^ pad[i]);
    previous = hidden.substr(block, 16);
  }
  return hidden;
}

std::string EncodeRequest(const RadiusRequest& request, std::string_view secret) {
  const bool computed = HasComputedAuthenticator(request.code);
  // For the computed codes the field starts as 16 zeros, the value that both digests below must
  // see in its place.
  std::string authenticator =
      computed
          ? std::string(16, '\0')
          : std::string(request.authenticator.empty() ? kTestAuthenticator : request.authenticator);
  std::string packet;
  packet.push_back(static_cast<char>(request.code));
  packet.push_back(static_cast<char>(request.identifier));
  packet.append(2, '\0');
  packet.append(authenticator);
  if (request.user_name) AppendAttribute(packet, 1, *request.user_name);
  if (request.user_password) {
    AppendAttribute(packet, 2, HidePassword(*request.user_password, secret, authenticator));
  }
  for (const RadiusAttribute& a : request.attributes) AppendAttribute(packet, a.type, a.value);
  std::size_t mac_at = std::string::npos;
  if (request.message_authenticator) {
    AppendAttribute(packet, 80, std::string(16, '\0'));
    // Remembers where the attribute's value begins, since it can be computed only once the packet
    // is complete.
    mac_at = packet.size() - 16;
  }
  // The length goes in before the digests, which cover it. It is written high octet first: 300
  // becomes 1 and 44.
  packet[2] = static_cast<char>(packet.size() >> 8);
  packet[3] = static_cast<char>(packet.size());
  // Computed while the attribute's own value is still 16 zeros, as the receiver will do when it
  // checks.
  if (mac_at != std::string::npos) packet.replace(mac_at, 16, HmacMd5(secret, packet));
  // Has to be last, because this MD5 covers the finished Message-Authenticator.
  if (computed) packet.replace(4, 16, Md5(packet + std::string(secret)));
  return packet;
}

// Checks run from the cheap to the dependent and the first failure is returned. `request` must be
// a packet with at least its 20-octet header; this is not checked.
std::string CheckReply(std::string_view reply, std::string_view request, std::string_view secret) {
  if (reply.size() < 20) return "reply shorter than 20 octets";
  const std::size_t length =
      static_cast<unsigned char>(reply[2]) << 8 | static_cast<unsigned char>(reply[3]);
  if (length != reply.size()) return "reply Length differs from its size";
  if (reply[0] != 2 && reply[0] != 3 && reply[0] != 11) {
    return "reply code is none of Access-Accept, -Reject and -Challenge";
  }
  if (reply[1] != request[1]) return "reply identifier differs from the request's";
  const std::string_view request_authenticator = request.substr(4, 16);
  // A reply is signed with the request's authenticator in the place of its own, which ties it to
  // this one request.
  std::string signed_part(reply.substr(0, 4));
  signed_part.append(request_authenticator);
  signed_part.append(reply.substr(20));
  if (Md5(signed_part + std::string(secret)) != reply.substr(4, 16)) {
    return "Response Authenticator does not verify";
  }
  // The header takes 20 octets and the attribute 18, hence 38: type at 20, length at 21, value
  // from 22 to 37.
  if (reply.size() < 38 || reply[20] != 80 || reply[21] != 18) {
    return "reply lacks a leading Message-Authenticator";
  }
  std::string zeroed(signed_part);
  // Offsets still fit, as signed_part swapped 16 octets for 16 others. The HMAC is taken with its
  // own value zeroed.
  zeroed.replace(22, 16, std::string(16, '\0'));
  if (HmacMd5(secret, zeroed) != reply.substr(22, 16)) {
    return "reply Message-Authenticator does not verify";
  }
  return "";
}

RadiusClient::RadiusClient(int port, std::string host, std::string source) {
  if (source.empty()) source = host;
  const bool v6 = host.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd_, 0) << std::strerror(errno);
  if (v6) {
    sockaddr_in6 a{};
    // One struct serves twice: first with `source` and port 0, so that the system picks a free
    // port at bind, then rewritten as the server's address for Send.
    a.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, source.c_str(), &a.sin6_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    server_.assign(reinterpret_cast<char*>(&a), reinterpret_cast<char*>(&a) + sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    server_.assign(reinterpret_cast<char*>(&a), reinterpret_cast<char*>(&a) + sizeof a);
  }
}

RadiusClient::~RadiusClient() {
  if (fd_ >= 0) ::close(fd_);
}

void RadiusClient::Send(std::string_view datagram) {
  const ssize_t sent = ::sendto(fd_, datagram.data(), datagram.size(), 0,
                                reinterpret_cast<const sockaddr*>(server_.data()), server_.size());
  EXPECT_EQ(sent, static_cast<ssize_t>(datagram.size())) << std::strerror(errno);
}

std::optional<std::string> RadiusClient::Receive(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  // Larger than any UDP payload, so no datagram is cut short. An empty datagram gives an empty
  // string, which differs from nullopt.
  std::string buffer(65536, '\0');
  const ssize_t size = ::recv(fd_, buffer.data(), buffer.size(), 0);
  if (size < 0) return std::nullopt;
  buffer.resize(size);
  return buffer;
}

int RadiusClient::LocalPort() const {
  sockaddr_storage a{};
  socklen_t size = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

}  // namespace quorvane::testing
