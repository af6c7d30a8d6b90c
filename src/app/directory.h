// The directory settings and checks: the start-up connection test, the password check by a
// bind as the user, and the group restriction by a search under the service account, over one
// or more servers tried in order. A check goes to the first server not marked down, and moves
// on to the next only where the server cannot have acted on the request (it could not be
// opened, the request never went out whole, it answered busy or unavailable) or, for the
// service account's bind and the search, where it went silent or ended: a user's password is
// never sent twice for one request. A server that failed to open, let a response bound expire
// or answered busy or unavailable is skipped for kHoldDown; then one check at a time tries it
// again. With every server marked down, all are tried in order anyway.
//
// Each check opens its own connection and closes it before it returns, unless it reuses
// connections: then one that went well leaves its connection to the thread's
// ldap::KeptConnections store (if the thread has one), and each check begins with a bind on
// the connection it takes. The settings never change; which servers are marked down is one
// atomic time stamp each, shared by copies and read without a lock, so concurrent checks on
// any threads need no lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "base/log.h"
#include "ldap/connection.h"
#include "metrics/registry.h"

namespace quorvane::app {

inline constexpr std::chrono::seconds kHoldDown{30};

struct DirectoryOptions {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(60);   // per server tried
  std::chrono::milliseconds response_timeout = std::chrono::seconds(60);  // per response
  bool reuse_connections = false;
};

// The URLs of an Addr value: its words between blanks (spaces and tabs). A value that holds
// one word or none is one URL, exactly as written.
std::vector<std::string> SplitUrls(std::string_view addr);

// What the checks count, per server: each attempt on it by the check's kind and how it went.
enum class CheckKind { kGroup, kPassword, kStartUp };
enum class CheckOutcome {
  kAccept,  // passed
  kRefuse,  // a wrong password, no entry, or not exactly one entry found
  kError,   // anything else: the server could not be opened, failed or went silent
};

class LdapConnection {
 public:
  LdapConnection(std::string addr, std::string userDn, std::string basedn, std::string user,
                 std::string password, std::string groupFilter, DirectoryOptions options = {});

  // Field names keep the names the settings are known by. Constant: the servers are taken
  // from `addr` once.
  const std::string addr;         // URLs of the LDAP servers, primary first
  const std::string userDn;       // bind-name template holding {{username}}
  const std::string basedn;       // base of the group search
  const std::string user;         // service account
  const std::string password;     // its password
  const std::string groupFilter;  // filter template; empty: no group check
  const DirectoryOptions options;

  // A new connection to the first server that opens, in order.
  asio::awaitable<std::expected<std::unique_ptr<ldap::Connection>, Error>> Connect() const;

  // Proves a server reachable and, with a group filter, the service account's bind, trying the
  // servers in order until one passes. Writes its progress to the process log.
  asio::awaitable<std::expected<void, Error>> TestConnection() const;

  // True when a server accepts a bind as the user; never false without an error. With
  // `name_attribute`, that attribute of the user's own entry is read right after the bind, as
  // the user and on its connection, into `*name`: with a base search on the bind name when
  // userDn is a DN, else on the entry "Who am I?" (RFC 4532) names, else on the one entry under
  // basedn whose userPrincipalName is the bind name or whose attribute is the name as typed.
  // An entry without the attribute, or with several values of it, fails the check.
  asio::awaitable<std::expected<bool, Error>> CheckUser(std::string_view username,
                                                        std::string_view user_password,
                                                        const Logger& log,
                                                        const std::string& name_attribute = {},
                                                        std::string* name = nullptr) const;

  // True when the group filter built for the user finds exactly one entry.
  asio::awaitable<std::expected<bool, Error>> CheckGroupMembership(std::string_view username,
                                                                   const Logger& log) const;

  // Makes the servers' series in `registry` (quorvane_directory_*) and counts in them from
  // then on: checks by kind and outcome, their seconds, connections opened and reused, and
  // whether each server is up. Call before serving; until then nothing is counted, and
  // nothing is timed.
  void CountIn(metrics::Registry& registry) const;

  // One server of `addr`, and whether it is marked down. Public for the checks' helpers.
  struct Server {
    explicit Server(std::string url);
    std::string url;
    std::string shown;  // as messages show it: ldap::RedactedUrl
    std::expected<std::shared_ptr<const ldap::Endpoint>, Error> endpoint;
    // Until when (steady-clock nanoseconds) the server is skipped; 0: it is not.
    std::atomic<std::int64_t> down_until{0};
    // Counting nowhere until CountIn().
    std::array<std::array<metrics::Counter, 3>, 3> checks;  // by CheckKind, CheckOutcome
    std::array<metrics::Histogram, 3> check_seconds;       // by CheckKind
    metrics::Counter opened, reused;
  };
  struct Servers {
    std::deque<Server> list;  // in the order of `addr`; never resized
    bool tracked = false;     // more than one: servers are marked down
    bool counted = false;     // CountIn() made their series: checks are timed
  };

 private:
  asio::awaitable<std::expected<std::unique_ptr<ldap::Connection>, Error>> Open(
      const Server& server) const;
  asio::awaitable<std::expected<std::string, Error>> ReadOwnAttribute(
      ldap::Connection& conn, const std::string& bind_name, std::string_view username,
      const std::string& attribute) const;

  // What a check's requests on one connection gave: the check's result, or its error and,
  // when that wraps the error of the request that failed, that one.
  struct ExchangeOutcome {
    std::expected<bool, Error> result;
    std::optional<Error> cause;
    bool final = false;  // whatever the exchange, no other server may be asked
  };
  template <class Exchange>
  asio::awaitable<std::expected<bool, Error>> OnServers(std::string_view username,
                                                        const Logger& log, CheckKind kind,
                                                        Exchange exchange) const;

  std::shared_ptr<Servers> servers_;
};

// Whether a UserDn template is a DN (it holds an '='), rather than a name such as
// "{{username}}@example.org" or "EXAMPLE\\{{username}}".
bool IsDnTemplate(std::string_view user_dn);

// `text` with every {{username}} replaced by `value`, left to right, the inserted text not
// searched again.
std::string ReplaceUsername(std::string_view text, std::string_view value);

}  // namespace quorvane::app
