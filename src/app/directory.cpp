#include "app/directory.h"

#include "ldap/filter.h"
#include "ldap/result.h"
#include "ldap/url.h"

namespace quorvane::app {

std::string ReplaceUsername(std::string_view text, std::string_view value) {
  static constexpr std::string_view kPlaceholder = "{{username}}";
  std::string out;
  for (;;) {
    std::size_t at = text.find(kPlaceholder);
    if (at == std::string_view::npos) break;
    out.append(text.substr(0, at));
    out.append(value);
    text.remove_prefix(at + kPlaceholder.size());
  }
  out.append(text);
  return out;
}

namespace {

Error ConnectFailure(const std::string& addr, const Error& cause) {
  return Errorf("Failed to connect to LDAP server {}: {}", ldap::RedactedUrl(addr), cause);
}

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<ldap::Connection>, Error>> LdapConnection::Connect()
    const {
  auto conn = co_await ldap::Connection::Open(addr);
  if (!conn) co_return std::unexpected(ConnectFailure(addr, conn.error()));
  co_return std::move(*conn);
}

asio::awaitable<std::expected<void, Error>> LdapConnection::TestConnection() const {
  ProcessLog().Printf("Checking connection to LDAP server {}", ldap::RedactedUrl(addr));
  auto conn = co_await Connect();
  if (!conn) {
    co_return std::unexpected(
        Errorf("Error while testing connection to {}: {}", ldap::RedactedUrl(addr), conn.error()));
  }
  if (!groupFilter.empty()) {
    auto bound = co_await (*conn)->SimpleBind(user, password);
    if (!bound) {
      co_await (*conn)->Close();
      co_return std::unexpected(
          Errorf("Failed to bind to LDAP server {} using user {}: {}", ldap::RedactedUrl(addr), user,
                 bound.error()));
    }
  }
  ProcessLog().Print("Successful connection to LDAP server");
  co_await (*conn)->Close();
  co_return std::expected<void, Error>();
}

asio::awaitable<std::expected<bool, Error>> LdapConnection::CheckUser(
    std::string_view username, std::string_view user_password, const Logger& log) const {
  if (user_password.empty()) {
    // The bind would refuse it without sending anything, so no connection is opened for it:
    // anyone may send such requests without the shared secret, and each would cost the
    // directory a connection. The log reads as it would after the bind refused it.
    log.Printf("Checking LDAP auth for {}", ReplaceUsername(userDn, username));
    co_return std::unexpected(ldap::MakeResultError(ldap::kErrorEmptyPassword, "",
                                                    std::string(ldap::kEmptyPasswordNotAllowed)));
  }
  // Connect() inlined: a coroutine around Open would cost a frame per check.
  auto conn = co_await ldap::Connection::Open(addr);
  if (!conn) {
    co_return std::unexpected(
        Errorf("Error while checking user {}: {}", username, ConnectFailure(addr, conn.error())));
  }
  std::string bind_name = ReplaceUsername(userDn, username);
  log.Printf("Checking LDAP auth for {}", bind_name);
  auto bound = co_await (*conn)->SimpleBind(std::move(bind_name), std::string(user_password));
  co_await (*conn)->Close();
  if (!bound) co_return std::unexpected(bound.error());
  co_return true;
}

asio::awaitable<std::expected<bool, Error>> LdapConnection::CheckGroupMembership(
    std::string_view username, const Logger& log) const {
  auto conn = co_await ldap::Connection::Open(addr);
  if (!conn) {
    co_return std::unexpected(
        Errorf("Error while checking user {}: {}", username, ConnectFailure(addr, conn.error())));
  }
  auto bound = co_await (*conn)->SimpleBind(user, password);
  if (!bound) {
    co_await (*conn)->Close();
    co_return std::unexpected(bound.error());
  }
  std::string filter = ReplaceUsername(groupFilter, ldap::EscapeFilterValue(username));
  log.Printf("Checking user {} group membership using filter {}", username, filter);
  auto found = co_await (*conn)->Search(basedn, filter);
  if (!found) {
    co_await (*conn)->Close();
    co_return std::unexpected(Errorf("Error while searching for user {} using filter {}: {}",
                                     username, filter, found.error()));
  }
  bool member = false;
  if (found->entry_dns.size() > 1) {
    log.Printf("Found more than one record using filter {}", filter);
  } else if (found->entry_dns.size() == 1) {
    log.Print(
        "Found one LDAP record that corresponds to provided filter. Consider check successful");
    member = true;
  } else {
    log.Printf("Found no records using filter {}", filter);
  }
  co_await (*conn)->Close();
  co_return member;
}

}  // namespace quorvane::app
