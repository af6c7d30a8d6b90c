// The configuration record, its reading from the git-config-style file, and its validation.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "radius/client_networks.h"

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

struct Config {
  RadiusSection Radius;
  LdapSection Ldap;
  DuoSection Duo;

  // Checks the record, writing progress lines to `log`; fills in the Duo time-out default.
  std::expected<void, Error> Validate(const Logger& log);
};

// The sources `Radius.Clients` allows, entries checked; an empty list allows every source.
std::expected<radius::ClientNetworks, Error> ParseClients(const RadiusSection& radius);

// Reads the file at `path` into a new, empty Config.
std::expected<Config, Error> ReadConfigFile(const std::string& path);

}  // namespace quorvane::app
