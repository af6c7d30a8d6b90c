// Microbenchmarks of the codec work that every request does: the RADIUS acceptance rules,
// User-Password and reply on one side, the LDAP bind, its response and the group filter on the
// other. Sockets, slapd and the thread pool are measured by radload instead.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/directory.h"
#include "ldap/filter.h"
#include "ldap/message.h"
#include "radius/packet.h"
#include "support/radius_client.h"

namespace quorvane {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kSecret = "bench-secret";

// What a VPN gateway sends: the user's name and password, then the NAS's own attributes.
std::string TypicalAccessRequest(bool message_authenticator) {
  using testing::RadiusAttribute;
  testing::RadiusRequest request{
      .identifier = 42,
      .authenticator = "\x8f\x11\x3a\x52\x07\xc4\x9d\x60\xe2\x1b\x75\xa8\x3c\xf0\x46\xd9",
      .user_name = "ann",
      .user_password = "ann-password",
      .attributes =
          {
              RadiusAttribute{4, std::string("\x0a\x00\x00\x01", 4)},   // NAS-IP-Address
              RadiusAttribute{5, std::string("\x00\x00\x00\x07", 4)},   // NAS-Port
              RadiusAttribute{6, std::string("\x00\x00\x00\x02", 4)},   // Service-Type Framed
              RadiusAttribute{30, "vpn.example.org"},                   // Called-Station-Id
              RadiusAttribute{31, "198.51.100.23"},                     // Calling-Station-Id
              RadiusAttribute{32, "vpn-gw-1"},                          // NAS-Identifier
              RadiusAttribute{61, std::string("\x00\x00\x00\x05", 4)},  // NAS-Port-Type Virtual
          },
      .message_authenticator = message_authenticator,
  };
  return testing::EncodeRequest(request, kSecret);
}

std::vector<std::byte> Bytes(std::string_view octets) {
  const auto* data = reinterpret_cast<const std::byte*>(octets.data());
  return {data, data + octets.size()};
}

// A parsed request and the bytes it points into.
struct ParsedRequest {
  explicit ParsedRequest(bool message_authenticator)
      : datagram(Bytes(TypicalAccessRequest(message_authenticator))),
        packet(*radius::Parse(datagram)),
        password(*packet.FirstAttribute(radius::AttributeType::kUserPassword)) {}
  std::vector<std::byte> datagram;
  radius::Packet packet;
  std::span<const std::byte> password;
};

// Arg 0: without Message-Authenticator; 1: with one (RFC 3579), as hardened NAS send.
void WithAndWithoutMessageAuthenticator(benchmark::internal::Benchmark* b) {
  b->ArgName("message_authenticator")->Arg(0)->Arg(1);
}

void BM_RadiusParse(benchmark::State& state) {
  const ParsedRequest request(state.range(0) != 0);
  for (auto _ : state) {
    auto packet = radius::Parse(request.datagram);
    benchmark::DoNotOptimize(packet);
  }
}
BENCHMARK(BM_RadiusParse)->Apply(WithAndWithoutMessageAuthenticator);

void BM_RadiusIsAuthentic(benchmark::State& state) {
  const ParsedRequest request(state.range(0) != 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(radius::IsAuthentic(request.datagram, kSecret));
  }
}
BENCHMARK(BM_RadiusIsAuthentic)->Apply(WithAndWithoutMessageAuthenticator);

void BM_RadiusMessageAuthenticatorVerifies(benchmark::State& state) {
  const ParsedRequest request(state.range(0) != 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        radius::MessageAuthenticatorVerifies(request.datagram, request.packet, kSecret));
  }
}
BENCHMARK(BM_RadiusMessageAuthenticatorVerifies)->Apply(WithAndWithoutMessageAuthenticator);

void BM_RadiusDecodeUserPassword(benchmark::State& state) {
  const ParsedRequest request(false);
  for (auto _ : state) {
    auto password =
        radius::DecodeUserPassword(request.password, kSecret, request.packet.authenticator);
    benchmark::DoNotOptimize(password);
  }
}
BENCHMARK(BM_RadiusDecodeUserPassword);

void BM_RadiusEncodeReply(benchmark::State& state) {
  const ParsedRequest request(state.range(0) != 0);
  for (auto _ : state) {
    auto reply = radius::EncodeReply(radius::Code::kAccessAccept, request.packet, kSecret);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_RadiusEncodeReply)->Apply(WithAndWithoutMessageAuthenticator);

// All the RADIUS codec work of one request, in the server's order.
void BM_RadiusRequestToReply(benchmark::State& state) {
  const std::vector<std::byte> datagram = Bytes(TypicalAccessRequest(state.range(0) != 0));
  for (auto _ : state) {
    if (!radius::IsAuthentic(datagram, kSecret)) {
      state.SkipWithError("not authentic");
      break;
    }
    auto packet = radius::Parse(datagram);
    if (!packet || !radius::MessageAuthenticatorVerifies(datagram, *packet, kSecret)) {
      state.SkipWithError("not accepted");
      break;
    }
    auto password =
        radius::DecodeUserPassword(*packet->FirstAttribute(radius::AttributeType::kUserPassword),
                                   kSecret, packet->authenticator);
    benchmark::DoNotOptimize(password);
    auto reply = radius::EncodeReply(radius::Code::kAccessAccept, *packet, kSecret);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_RadiusRequestToReply)->Apply(WithAndWithoutMessageAuthenticator);

void BM_LdapEncodeBindRequest(benchmark::State& state) {
  const std::string name =
      app::ReplaceUsername("uid={{username}},ou=people,dc=quorvane,dc=test", "ann");
  for (auto _ : state) {
    auto request = ldap::EncodeBindRequest(2, name, "ann-password");
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK(BM_LdapEncodeBindRequest);

// BindResponses as slapd sends them: success, and invalidCredentials (49) with no diagnostic.
constexpr std::string_view kBindResponses[] = {
    "\x30\x0c\x02\x01\x02\x61\x07\x0a\x01\x00\x04\x00\x04\x00"sv,
    "\x30\x0c\x02\x01\x02\x61\x07\x0a\x01\x31\x04\x00\x04\x00"sv,
};

void BM_LdapDecodeBindResponse(benchmark::State& state) {
  const std::string_view response = kBindResponses[state.range(0)];
  for (auto _ : state) {
    auto message = ldap::DecodeMessage(response);
    benchmark::DoNotOptimize(message);
    auto result = ldap::CheckResult(*message);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_LdapDecodeBindResponse)->ArgName("invalid_credentials")->Arg(0)->Arg(1);

// The group filter as a request builds it; arg 1 takes a user name that needs escaping.
void BM_LdapGroupFilter(benchmark::State& state) {
  constexpr std::string_view kTemplate =
      "(&(objectClass=inetOrgPerson)(uid={{username}})(employeeType=vpn))";
  const std::string_view username = state.range(0) == 0 ? "ann" : "x(y)z*";
  for (auto _ : state) {
    auto filter =
        ldap::CompileFilter(app::ReplaceUsername(kTemplate, ldap::EscapeFilterValue(username)));
    benchmark::DoNotOptimize(filter);
  }
}
BENCHMARK(BM_LdapGroupFilter)->ArgName("escaped")->Arg(0)->Arg(1);

}  // namespace
}  // namespace quorvane

BENCHMARK_MAIN();
