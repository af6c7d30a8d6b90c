#include "app/directory.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/ascii.h"
#include "ldap/filter.h"
#include "ldap/kept_connections.h"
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

std::vector<std::string> SplitUrls(std::string_view addr) {
  static constexpr std::string_view kBlanks = " \t";
  std::vector<std::string> urls;
  for (std::size_t start = addr.find_first_not_of(kBlanks); start != std::string_view::npos;) {
    const std::size_t end = std::min(addr.find_first_of(kBlanks, start), addr.size());
    urls.emplace_back(addr.substr(start, end - start));
    start = addr.find_first_not_of(kBlanks, end);
  }
  if (urls.size() <= 1) return {std::string(addr)};
  return urls;
}

bool IsDnTemplate(std::string_view user_dn) { return user_dn.find('=') != std::string_view::npos; }

namespace {

using Server = LdapConnection::Server;
using Clock = std::chrono::steady_clock;

std::int64_t Now() { return Clock::now().time_since_epoch().count(); }
std::int64_t HoldDownTicks() {
  return std::chrono::duration_cast<Clock::duration>(kHoldDown).count();
}

asio::awaitable<std::expected<std::unique_ptr<ldap::Connection>, Error>> OpenFailed(Error error) {
  co_return std::unexpected(std::move(error));
}

// When metrics are on, a check is timed from here, per server tried.
Clock::time_point Started(const LdapConnection::Servers& servers) {
  return servers.counted ? Clock::now() : Clock::time_point();
}

// Counts one attempt on `server` that began at `started`.
void Count(const LdapConnection::Servers& servers, const Server& server, CheckKind kind,
           CheckOutcome outcome, Clock::time_point started) {
  if (!servers.counted) return;
  const auto k = static_cast<std::size_t>(kind);
  server.checks[k][static_cast<std::size_t>(outcome)].Add();
  server.check_seconds[k].Observe(std::chrono::duration<double>(Clock::now() - started).count());
}

// A failed check: the user's wrong password refuses; anything else is an error.
CheckOutcome FailureOutcome(CheckKind kind, const Error& error) {
  const ldap::ResultError* result = error.Find<ldap::ResultError>();
  const bool wrong_password = kind == CheckKind::kPassword && result != nullptr &&
                              result->code == ldap::kResultInvalidCredentials;
  return wrong_password ? CheckOutcome::kRefuse : CheckOutcome::kError;
}

// A server's URL as its series name it: as configured, without user information (which
// validation refuses anyway) or an LDAP URL's query.
std::string ServerLabel(const std::string& url) {
  std::string label = url.substr(0, url.find('?'));
  const std::size_t authority = label.find("://");
  if (authority != std::string::npos) {
    const std::size_t start = authority + 3;
    const std::size_t at = label.find('@', start);
    if (at != std::string::npos && at < label.find('/', start)) label.erase(start, at + 1 - start);
  }
  return label;
}

Error ConnectFailure(const Server& server, const Error& cause) {
  return Errorf("Failed to connect to LDAP server {}: {}", server.shown, cause);
}

// Skipped for kHoldDown from now. The process log tells when a server goes down, not each
// time a check finds it still down.
void MarkDown(const LdapConnection::Servers& servers, Server& server, const Error& cause) {
  if (!servers.tracked) return;
  if (server.down_until.exchange(Now() + HoldDownTicks()) == 0) {
    ProcessLog().Printf("LDAP server {} is marked down for {} s: {}", server.shown,
                        kHoldDown.count(), cause);
  }
}

// Answered: no longer skipped. A plain load on the hot path: the time stamp is written only
// when the server comes back, so that checks on all threads share its cache line unchanged.
void MarkUp(const LdapConnection::Servers& servers, Server& server) {
  if (!servers.tracked || server.down_until.load(std::memory_order_relaxed) == 0) return;
  if (server.down_until.exchange(0) != 0) {
    ProcessLog().Printf("LDAP server {} is back", server.shown);
  }
}

// The servers in the order a check tries them: first those not marked down, in the order of
// Addr, each marked one whose hold-down has passed among them when this check wins its retrial
// (which holds it down for others meanwhile); then the ones skipped, in the same order.
class Attempts {
 public:
  explicit Attempts(LdapConnection::Servers& servers) : servers_(servers) {}

  Server* Next() {
    std::deque<Server>& list = servers_.list;
    while (next_ < list.size()) {
      Server& server = list[next_++];
      if (Usable(server)) return &server;
      skipped_.push_back(&server);
    }
    if (next_skipped_ < skipped_.size()) return skipped_[next_skipped_++];
    return nullptr;
  }

  // Whether Next() would give another server.
  bool More() const { return next_ < servers_.list.size() || next_skipped_ < skipped_.size(); }

 private:
  bool Usable(Server& server) const {
    std::int64_t until = server.down_until.load(std::memory_order_relaxed);
    if (until == 0) return true;
    const std::int64_t now = Now();
    if (now < until) return false;
    return server.down_until.compare_exchange_strong(until, now + HoldDownTicks());
  }

  LdapConnection::Servers& servers_;
  std::size_t next_ = 0;
  std::vector<Server*> skipped_;
  std::size_t next_skipped_ = 0;
};

// What a failed bind or search on a server means for the check.
struct Verdict {
  bool move_on = false;    // the next server may be asked
  bool mark_down = false;  // the server is skipped for a while
};

// `sent_password`: the exchange was the user's bind, which a server may have counted once it
// received the whole request, answered or not.
Verdict Judge(const ldap::Exchange& exchange, const Error& error, bool sent_password) {
  const ldap::ResultError* result = error.Find<ldap::ResultError>();
  if (result != nullptr &&
      (result->code == ldap::kErrorFilterCompile || result->code == ldap::kErrorEmptyPassword)) {
    return {};  // refused here, and so anywhere
  }
  if (exchange.answered) {
    const bool not_acted_on = result != nullptr && (result->code == ldap::kResultBusy ||
                                                    result->code == ldap::kResultUnavailable);
    return {not_acted_on, not_acted_on};
  }
  return {!exchange.written || !sent_password, exchange.timed_out};
}

// A kept connection that ended before its request went out whole: the check is made once
// more on a new connection, and the server is not blamed.
bool EndedWhileKept(bool kept, const ldap::Connection& connection) {
  return kept && !connection.LastExchange().written && !connection.LastExchange().timed_out;
}

ldap::KeptConnections* KeptStore(const DirectoryOptions& options,
                                 const asio::any_io_executor& executor) {
  return options.reuse_connections ? ldap::KeptConnections::OnThisThread(executor) : nullptr;
}

// After a check that went well: its connection is kept for the thread's later checks when it
// reuses connections (and the store has room); anything it gives back is for the caller to
// close.
std::unique_ptr<ldap::Connection> KeepOrReturn(ldap::KeptConnections* kept, const Server& server,
                                               std::unique_ptr<ldap::Connection> connection) {
  if (kept == nullptr) return connection;
  return kept->Keep(server.url, std::move(connection));
}

}  // namespace

LdapConnection::Server::Server(std::string url_text) : url(std::move(url_text)) {
  shown = ldap::RedactedUrl(url);
  auto parsed = ldap::ParseEndpoint(url);
  if (parsed) {
    endpoint = std::make_shared<const ldap::Endpoint>(std::move(*parsed));
  } else {
    endpoint = std::unexpected(std::move(parsed.error()));
  }
}

LdapConnection::LdapConnection(std::string addr_text, std::string user_dn, std::string base_dn,
                               std::string service_user, std::string service_password,
                               std::string group_filter, DirectoryOptions directory_options)
    : addr(std::move(addr_text)),
      userDn(std::move(user_dn)),
      basedn(std::move(base_dn)),
      user(std::move(service_user)),
      password(std::move(service_password)),
      groupFilter(std::move(group_filter)),
      options(directory_options),
      servers_(std::make_shared<Servers>()) {
  for (std::string& url : SplitUrls(addr)) servers_->list.emplace_back(std::move(url));
  servers_->tracked = servers_->list.size() > 1;
}

// Not a coroutine: the connection's own opening is the only frame a check pays for.
asio::awaitable<std::expected<std::unique_ptr<ldap::Connection>, Error>> LdapConnection::Open(
    const Server& server) const {
  if (!server.endpoint) return OpenFailed(server.endpoint.error());
  ldap::Options connection_options;
  connection_options.open_timeout = options.connect_timeout;
  connection_options.response_timeout = options.response_timeout;
  return ldap::Connection::Open(*server.endpoint, connection_options);
}

asio::awaitable<std::expected<std::unique_ptr<ldap::Connection>, Error>> LdapConnection::Connect()
    const {
  std::optional<Error> failure;
  Attempts attempts(*servers_);
  while (Server* server = attempts.Next()) {
    auto conn = co_await Open(*server);
    if (conn) {
      MarkUp(*servers_, *server);
      co_return std::move(*conn);
    }
    MarkDown(*servers_, *server, conn.error());
    failure = ConnectFailure(*server, conn.error());
  }
  co_return std::unexpected(*failure);
}

asio::awaitable<std::expected<void, Error>> LdapConnection::TestConnection() const {
  std::deque<Server>& list = servers_->list;
  std::optional<Error> failure;
  for (std::size_t i = 0; i < list.size(); ++i) {
    Server& server = list[i];
    ProcessLog().Printf("Checking connection to LDAP server {}", server.shown);
    const Clock::time_point started = Started(*servers_);
    auto conn = co_await Open(server);
    if (conn) server.opened.Add();
    std::optional<Error> down;  // why the server is marked down
    if (!conn) {
      failure = Errorf("Error while testing connection to {}: {}", server.shown,
                       ConnectFailure(server, conn.error()));
      down = conn.error();
    } else if (!groupFilter.empty()) {
      auto bound = co_await (*conn)->SimpleBind(user, password);
      if (!bound) {
        if (Judge((*conn)->LastExchange(), bound.error(), false).mark_down) down = bound.error();
        co_await (*conn)->Close();
        failure = Errorf("Failed to bind to LDAP server {} using user {}: {}", server.shown, user,
                         bound.error());
      }
    }
    Count(*servers_, server, CheckKind::kStartUp,
          failure ? CheckOutcome::kError : CheckOutcome::kAccept, started);
    if (!failure) {
      ProcessLog().Print("Successful connection to LDAP server");
      co_await (*conn)->Close();
      MarkUp(*servers_, server);
      co_return std::expected<void, Error>();
    }
    // The failure of each server but the last has a line of its own; the last one's is the
    // result.
    const bool last = i + 1 == list.size();
    if (!last) ProcessLog().Print(failure->Text());
    if (down) MarkDown(*servers_, server, *down);
    if (last) break;
    failure.reset();
  }
  co_return std::unexpected(*failure);
}

// One check over the servers, in the order Attempts gives. `exchange(connection)` makes the
// check's requests on an open connection and gives their outcome; `sends_password` says that
// its request is the user's bind, which may have counted once the server received it.
template <class Exchange>
asio::awaitable<std::expected<bool, Error>> LdapConnection::OnServers(std::string_view username,
                                                                      const Logger& log,
                                                                      CheckKind kind,
                                                                      Exchange exchange) const {
  const bool sends_password = kind == CheckKind::kPassword;
  ldap::KeptConnections* kept = KeptStore(options, co_await asio::this_coro::executor);
  Attempts attempts(*servers_);
  while (Server* server = attempts.Next()) {
    const Clock::time_point started = Started(*servers_);
    std::unique_ptr<ldap::Connection> conn = kept != nullptr ? kept->Take(server->url) : nullptr;
    bool reused = conn != nullptr;
    if (reused) server->reused.Add();
    std::optional<Error> failure;
    Verdict verdict;
    for (;;) {
      if (conn == nullptr) {
        auto opened = co_await Open(*server);
        if (!opened) {
          MarkDown(*servers_, *server, opened.error());
          failure = Errorf("Error while checking user {}: {}", username,
                           ConnectFailure(*server, opened.error()));
          verdict.move_on = true;
          Count(*servers_, *server, kind, CheckOutcome::kError, started);
          break;
        }
        conn = std::move(*opened);
        server->opened.Add();
      }
      ExchangeOutcome outcome = co_await exchange(*conn);
      if (outcome.result) {
        MarkUp(*servers_, *server);
        Count(*servers_, *server, kind,
              *outcome.result ? CheckOutcome::kAccept : CheckOutcome::kRefuse, started);
        conn = KeepOrReturn(kept, *server, std::move(conn));
        if (conn != nullptr) co_await conn->Close();
        co_return *outcome.result;
      }
      if (EndedWhileKept(reused, *conn)) {
        co_await conn->Close();
        conn = nullptr;
        reused = false;
        continue;
      }
      const Error& cause = outcome.cause ? *outcome.cause : outcome.result.error();
      verdict = Judge(conn->LastExchange(), cause, sends_password);
      if (outcome.final) verdict.move_on = false;
      if (verdict.mark_down) {
        MarkDown(*servers_, *server, cause);
      } else if (conn->LastExchange().answered) {
        MarkUp(*servers_, *server);
      }
      co_await conn->Close();
      Count(*servers_, *server, kind, FailureOutcome(kind, outcome.result.error()), started);
      failure = std::move(outcome.result.error());
      break;
    }
    if (!verdict.move_on || !attempts.More()) co_return std::unexpected(std::move(*failure));
    log.Printf("Giving up on LDAP server {}: {}", server->shown, *failure);
  }
  co_return std::unexpected(Error("no LDAP server"));  // Addr names at least one
}

asio::awaitable<std::expected<bool, Error>> LdapConnection::CheckUser(
    std::string_view username, std::string_view user_password, const Logger& log,
    const std::string& name_attribute, std::string* name) const {
  std::string bind_name = ReplaceUsername(userDn, username);
  if (user_password.empty()) {
    // The bind would refuse it without sending anything, so no connection is opened for it:
    // anyone may send such requests without the shared secret, and each would cost the
    // directory a connection. The log reads as it would after the bind refused it.
    log.Printf("Checking LDAP auth for {}", bind_name);
    co_return std::unexpected(ldap::MakeResultError(ldap::kErrorEmptyPassword, "",
                                                    std::string(ldap::kEmptyPasswordNotAllowed)));
  }
  bool logged = false;
  co_return co_await OnServers(
      username, log, CheckKind::kPassword, [&](ldap::Connection& conn) -> asio::awaitable<ExchangeOutcome> {
        if (!logged) {
          log.Printf("Checking LDAP auth for {}", bind_name);
          logged = true;
        }
        auto bound = co_await conn.SimpleBind(bind_name, std::string(user_password));
        if (!bound) {
          co_return ExchangeOutcome{std::unexpected(std::move(bound.error())), std::nullopt};
        }
        if (name_attribute.empty()) co_return ExchangeOutcome{true, std::nullopt};
        // The server has the password now: whatever happens next, no other one gets it.
        auto read = co_await ReadOwnAttribute(conn, bind_name, username, name_attribute);
        if (!read)
          co_return ExchangeOutcome{std::unexpected(std::move(read.error())), std::nullopt, true};
        log.Printf("Using {} {} of user {} for DUO", name_attribute, *read, username);
        if (name != nullptr) *name = std::move(*read);
        co_return ExchangeOutcome{true, std::nullopt};
      });
}

asio::awaitable<std::expected<std::string, Error>> LdapConnection::ReadOwnAttribute(
    ldap::Connection& conn, const std::string& bind_name, std::string_view username,
    const std::string& attribute) const {
  const std::vector<std::string> wanted{attribute};
  std::expected<ldap::SearchResult, Error> found = std::unexpected(Error(""));
  std::string dn;
  if (IsDnTemplate(userDn)) {
    dn = bind_name;
  } else if (auto who = co_await conn.WhoAmI(); who && who->starts_with("dn:") && who->size() > 3) {
    dn = who->substr(3);
  }
  if (!dn.empty()) {
    found = co_await conn.Search(dn, "(objectClass=*)", ldap::Scope::kBaseObject, wanted);
  } else {
    // No "Who am I?": the one entry that the bind name or the name as typed names.
    const std::string filter =
        fmt::format("(|(userPrincipalName={})({}={}))", ldap::EscapeFilterValue(bind_name),
                    attribute, ldap::EscapeFilterValue(username));
    found = co_await conn.Search(basedn, filter, ldap::Scope::kWholeSubtree, wanted);
  }
  if (!found) {
    co_return std::unexpected(
        Errorf("Error while reading {} of user {}: {}", attribute, username, found.error()));
  }
  if (found->entry_dns.size() != 1) {
    co_return std::unexpected(Errorf("Found {} entries of user {} to read {} from",
                                     found->entry_dns.size(), username, attribute));
  }
  std::vector<std::string> values;
  for (const ldap::EntryAttribute& a : found->entry_attributes.front()) {
    // Attribute descriptions match without regard to case (RFC 4512 section 2.5).
    if (EqualFold(a.type, attribute)) values.insert(values.end(), a.values.begin(), a.values.end());
  }
  if (values.size() != 1) {
    co_return std::unexpected(Errorf("The entry of user {} has {} values of {}, not one",
                                     username, values.size(), attribute));
  }
  co_return std::move(values.front());
}

asio::awaitable<std::expected<bool, Error>> LdapConnection::CheckGroupMembership(
    std::string_view username, const Logger& log) const {
  std::string filter = ReplaceUsername(groupFilter, ldap::EscapeFilterValue(username));
  bool logged = false;
  co_return co_await OnServers(
      username, log, CheckKind::kGroup, [&](ldap::Connection& conn) -> asio::awaitable<ExchangeOutcome> {
        auto bound = co_await conn.SimpleBind(user, password);
        if (!bound) {
          co_return ExchangeOutcome{std::unexpected(std::move(bound.error())), std::nullopt};
        }
        if (!logged) {
          log.Printf("Checking user {} group membership using filter {}", username, filter);
          logged = true;
        }
        auto found = co_await conn.Search(basedn, filter);
        if (!found) {
          co_return ExchangeOutcome{
              std::unexpected(Errorf("Error while searching for user {} using filter {}: {}",
                                     username, filter, found.error())),
              found.error()};
        }
        bool member = false;
        if (found->entry_dns.size() > 1) {
          log.Printf("Found more than one record using filter {}", filter);
        } else if (found->entry_dns.size() == 1) {
          log.Print(
              "Found one LDAP record that corresponds to provided filter. Consider check "
              "successful");
          member = true;
        } else {
          log.Printf("Found no records using filter {}", filter);
        }
        co_return ExchangeOutcome{member, std::nullopt};
      });
}

void LdapConnection::CountIn(metrics::Registry& registry) const {
  static constexpr const char* kKinds[] = {"group", "password", "start-up"};
  static constexpr const char* kOutcomes[] = {"accept", "refuse", "error"};
  for (Server& server : servers_->list) {
    const std::string label = ServerLabel(server.url);
    for (std::size_t k = 0; k < std::size(kKinds); ++k) {
      for (std::size_t o = 0; o < std::size(kOutcomes); ++o) {
        server.checks[k][o] = registry.CounterSeries(
            "quorvane_directory_checks_total",
            "Directory checks by server, kind (group, password, start-up) and outcome.",
            {"server", "kind", "outcome"}, {label, kKinds[k], kOutcomes[o]});
      }
      server.check_seconds[k] = registry.HistogramSeries(
          "quorvane_directory_check_seconds", "The time of a directory check on one server.",
          {"server", "kind"}, {label, kKinds[k]});
    }
    for (auto [counter, how] : {std::pair{&server.opened, "opened"},
                                std::pair{&server.reused, "reused"}}) {
      *counter = registry.CounterSeries("quorvane_directory_connections_total",
                                        "Directory connections opened, and kept ones reused.",
                                        {"server", "how"}, {label, how});
    }
    registry.GaugeSeries("quorvane_directory_up", "1, or 0 while the server is marked down.",
                         {"server"}, {label}, [&server] {
                           return server.down_until.load(std::memory_order_relaxed) > Now() ? 0.0
                                                                                            : 1.0;
                         });
  }
  servers_->counted = true;
}

}  // namespace quorvane::app
