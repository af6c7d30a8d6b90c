// The configuration record, its reading from the git-config-style file, and its validation.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "radius/client_networks.h"
#include "radius/clients.h"

namespace quorvane::app {

// Field names keep the spelling of the configuration keys.
struct RadiusSection {
  std::string Listen;
  std::string Secret;
  // Opt-in safeguards. Clients: one comma-separated list of IPv4 and IPv6 addresses and CIDR
  // ranges that requests are taken from; empty: every source.
  std::string Clients;
  bool RequireMessageAuthenticator = false;
  // Requests in flight at most; 0: kDefaultMaxInFlight.
  std::int32_t MaxInFlight = 0;
  // Seconds an Access-Reject waits after its request arrived, with up to 10% more; 0: none.
  std::int32_t RejectDelay = 0;
};

inline constexpr std::int32_t kMaxRejectDelay = 60;  // seconds

// One [Client "name"] section: a network access server (or several) with settings of its own.
struct ClientSection {
  std::string Name;  // as written in its header
  std::string Addr;  // the syntax of Radius.Clients; its own allow-list
  std::string Secret;
  // Unset: Radius.RequireMessageAuthenticator, so that a section never weakens it.
  std::optional<bool> RequireMessageAuthenticator;
  bool LimitProxyState = false;
};

// The [RadSec] section: RADIUS over TLS (RFC 6614).
struct RadSecSection {
  std::string Listen;  // host:port; empty: off
  std::string Certificate;  // PEM: the server's certificate chain
  std::string Key;          // PEM: its private key
  std::string ClientCA;     // PEM bundle a peer's certificate must chain to
  std::string ClientCRL;    // PEM revocations, checked at every handshake; empty: none
  std::string Clients;      // the allow-list syntax of Radius.Clients, for TLS peers
  // Blank- or comma-separated DNS names or SHA-256 fingerprints that a peer's certificate
  // must match.
  std::string PeerNames;
};

// Enough for minute-long pushes at a large site's peak; see the README.
inline constexpr std::int32_t kDefaultMaxInFlight = 4096;

struct LdapSection {
  std::string Addr;  // one or more URLs separated by blanks, primary first
  std::string UserDn;
  std::string BaseDn;
  std::string User;
  std::string Password;
  std::string GroupFilter;
  // Directory checks in progress at once in the process; 0: kDefaultMaxConcurrent.
  std::int32_t MaxConcurrent = 0;
  // Seconds: opening a connection to one server, TLS included, and the wait for each
  // response; 0: kDefaultLdapTimeOut.
  std::int32_t ConnectTimeOut = 0;
  std::int32_t TimeOut = 0;
  // Checks leave their connections open for later checks on the same serving thread.
  bool ReuseConnections = false;
};

inline constexpr std::int32_t kDefaultLdapTimeOut = 60;  // seconds
inline constexpr std::int32_t kMaxLdapTimeOut = 3600;    // seconds

// Sixteen times slapd's default thread count: a slow directory keeps some work queued, and the
// connections stay far below a descriptor limit or a listen queue; see the README.
inline constexpr std::int32_t kDefaultMaxConcurrent = 128;

struct DuoSection {
  bool Enabled = false;
  std::string APIHost;
  std::string SKey;
  std::string IKey;
  std::int32_t TimeOut = 0;
  // "secure" (or empty): a call the service does not answer rejects; "safe": the directory
  // checks alone decide then. Validate() writes it in lower case.
  std::string FailMode;
  // Send a Calling-Station-Id that is an IP address as the end user's (ipaddr).
  bool SendClientIp = false;
  // Append mode: the User-Password may end in Delimiter and a factor ("password,123456").
  bool Append = false;
  std::string Delimiter;  // one character; Validate() makes an empty one ","
  // Challenge mode: a request that names no factor gets an Access-Challenge for one.
  bool Challenge = false;
  // Duo is asked about this attribute of the user's own entry (uid, sAMAccountName); empty:
  // about the User-Name as typed.
  std::string UsernameAttribute;
};

// The [Metrics] section: the Prometheus endpoint.
struct MetricsSection {
  std::string Listen;  // host:port of GET /metrics over HTTP; empty: off
};

struct Config {
  RadiusSection Radius;
  // In file order; a deque, since the reader stores into a section while adding the next.
  std::deque<ClientSection> Clients;
  RadSecSection RadSec;
  LdapSection Ldap;
  DuoSection Duo;
  MetricsSection Metrics;

  // Checks the record, writing progress lines to `log`; fills in the Duo time-out default.
  std::expected<void, Error> Validate(const Logger& log);
};

// The sources `list` (the syntax of Radius.Clients) allows, entries checked; an empty list
// allows every source. `what` names the list in an error: "Clients", "Client \"nas\" Addr".
std::expected<radius::ClientNetworks, Error> ParseClientList(std::string_view list,
                                                             std::string_view what);
// The sources `Radius.Clients` allows, entries checked; an empty list allows every source.
std::expected<radius::ClientNetworks, Error> ParseClients(const RadiusSection& radius);
// The clients of UDP requests: the client sections, and the default client of Radius.Secret,
// Radius.Clients and Radius.RequireMessageAuthenticator.
std::expected<radius::ClientTable, Error> ClientsOf(const Config& config);

// Reads the file at `path` into a new, empty Config.
std::expected<Config, Error> ReadConfigFile(const std::string& path);

}  // namespace quorvane::app
