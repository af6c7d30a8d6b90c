// The directory settings and checks: the start-up connection test, the password check by a
// bind as the user, and the group restriction by a search under the service account. Each
// check opens its own connection and closes it before it returns; the settings are only read,
// so concurrent checks on copies (or on one record) need no lock.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "base/log.h"
#include "ldap/connection.h"

namespace quorvane::app {

// Field names keep the names the settings are known by.
struct LdapConnection {
  std::string addr;         // URL of the LDAP server
  std::string userDn;       // bind-name template holding {{username}}
  std::string basedn;       // base of the group search
  std::string user;         // service account
  std::string password;     // its password
  std::string groupFilter;  // filter template; empty: no group check

  asio::awaitable<std::expected<std::unique_ptr<ldap::Connection>, Error>> Connect() const;

  // Proves the server reachable and, with a group filter, the service account's bind.
  // Writes its progress to the process log.
  asio::awaitable<std::expected<void, Error>> TestConnection() const;

  // True when the server accepts a bind as the user; never false without an error.
  asio::awaitable<std::expected<bool, Error>> CheckUser(std::string_view username,
                                                        std::string_view user_password,
                                                        const Logger& log) const;

  // True when the group filter built for the user finds exactly one entry.
  asio::awaitable<std::expected<bool, Error>> CheckGroupMembership(std::string_view username,
                                                                   const Logger& log) const;
};

// `text` with every {{username}} replaced by `value`, left to right, the inserted text not
// searched again.
std::string ReplaceUsername(std::string_view text, std::string_view value);

}  // namespace quorvane::app
