// One RADIUS request and its decision. HandleRequest runs once per accepted request, in that
// request's own task; it reads only the shared, never-changed directory settings and Duo
// client, and counts itself on the bound on directory checks with one atomic operation, so
// any number of requests run it at once without a lock (but at that bound's overload).
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <fmt/format.h>

#include "app/challenges.h"
#include "app/config.h"
#include "app/directory.h"
#include "app/directory_limit.h"
#include "app/factor.h"
#include "duo/auth_client.h"
#include "base/drop_log.h"
#include "base/error.h"
#include "base/log.h"
#include "metrics/registry.h"
#include "radius/server.h"

namespace quorvane::app {

// Carried by the Error of a request that our own exhaustion (a bound, no descriptor free, no
// memory) stops: the request gets no reply, as at the server's bound on requests in flight, so
// that the client retransmits or turns to another server, and it is counted on `drops`. Never
// a reject: that would refuse a correct password.
struct Dropped {
  DropLog* drops;
};

// How the second factor is asked for, from the Duo settings.
struct DuoPolicy {
  // Duo.FailMode safe: a push that the service did not answer (no reply, an HTTP 5xx, a body
  // that is not JSON) is skipped with a line that says so, unless what failed it is our own
  // exhaustion, which never skips the second factor.
  bool fail_open = false;
  // Duo.SendClientIp: a Calling-Station-Id that is an IP address goes as the end user's
  // address, from a request whose Message-Authenticator verified only.
  bool send_client_ip = false;
  // Duo.Append: the User-Password may name its factor after `delimiter` (SplitFactor).
  bool append = false;
  char delimiter = ',';
  // Duo.Challenge: a request that named no factor and passed the directory gets an
  // Access-Challenge, and its answer names the factor.
  bool challenge = false;
  // Duo.UsernameAttribute: Duo is asked about this attribute of the user's own entry, read
  // after the user's bind; empty: about the name as typed.
  std::string username_attribute;
};

// What the second factor counts; counting nowhere until RequestHandler::CountIn().
struct DuoCounts {
  enum Outcome { kAllow, kDeny, kError, kFailOpen };
  std::array<std::array<metrics::Counter, 4>, 4> calls;  // by duo::Factor, Outcome
  std::array<metrics::Histogram, 4> seconds;             // by duo::Factor
  // Calls begun and ended: the calls waiting now are the difference.
  metrics::Counter begun, ended;
  bool counted = false;  // calls are timed
};

// One request's second factor: the client (none: no second factor) and how to ask it.
struct SecondFactor {
  const duo::DuoAuthClient* client = nullptr;
  const DuoPolicy& policy;  // the handler's, which outlives the request
  std::string ipaddr;   // the end user's address to send; empty: none
  FactorChoice factor;  // its password part unused; by default a push to any device
  // In challenge mode: where the challenge is kept, the source it is bound to, and where a
  // request is counted that finds no room for one.
  Challenges* challenges = nullptr;
  asio::ip::address source;
  DropLog* challenge_drops = nullptr;
  const DuoCounts* counts = nullptr;  // none: nothing counted
};

// What the decision gives the reply.
struct Decision {
  bool accepted = false;
  std::string reply_message;  // sent as Reply-Message; empty: none
  std::string state;          // not empty: an Access-Challenge with this State
};

// The decision: the group check (when a group filter is set), the password check, then the
// second factor (when `duo.client` is present), stopping at the first that refuses or fails,
// with the second factor as `duo` says. An error means reject, and the caller logs it, unless
// it carries Dropped. A request without a user name or without a password cannot pass and is
// refused before any directory work. The arguments must outlive the returned awaitable (await
// it at once): the settings are read in place, never copied. `directory_slot`, the request's
// place under Ldap.MaxConcurrent, is given back once the password check is done, before the
// second factor.
asio::awaitable<std::expected<Decision, Error>> AuthRequest(
    const std::string& user, std::string password, const Logger& log,
    const LdapConnection& directory, const SecondFactor& duo,
    DirectoryLimit::Slot directory_slot = {});

// The family every drop of the server is counted in, by reason.
inline constexpr std::string_view kDroppedName = "quorvane_dropped_total";
inline constexpr std::string_view kDroppedHelp =
    "Requests dropped without a reply, by reason; the wire and the logs stay silent.";

// Challenges pending an answer at most; beyond them a request that would get one is dropped
// unanswered, and its access server retries it.
inline constexpr std::size_t kMaxPendingChallenges = 100000;

inline constexpr std::string_view kNoDescriptorForDuo =
    "no file descriptor free for a connection to Duo";

// The handler given to the RADIUS service; it must outlive the service. A request with a user
// name and a password waits for a slot under `max_directory_checks` (Ldap.MaxConcurrent)
// before its first line; one that finds the short queue full, or waits too long, is dropped
// unanswered without a line of its own and counted on the process log. A request whose push
// could not open its connection for want of a descriptor (https::CurlFailure::no_descriptor)
// is dropped as one that carries Dropped, counted with the reason kNoDescriptorForDuo.
class RequestHandler {
 public:
  // Request logs go to `log_fd` (standard output in the server).
  RequestHandler(LdapConnection directory, std::shared_ptr<const duo::DuoAuthClient> duo,
                 int log_fd = 1, std::size_t max_directory_checks = kDefaultMaxConcurrent,
                 DuoPolicy duo_policy = {},
                 ChallengeClock challenge_clock = std::chrono::steady_clock::now);

  asio::awaitable<void> HandleRequest(radius::ReplyWriter& writer,
                                      const radius::Request& request) const;

  // A radius::Handler that calls HandleRequest on this object.
  radius::Handler AsHandler() const;

  // Makes the decision's series in `registry` and counts in them from then on: the directory
  // checks (LdapConnection::CountIn), Duo calls by factor and outcome with their seconds and
  // those waiting now, and the challenges pending. Call before serving.
  void CountIn(metrics::Registry& registry);

 private:
  LdapConnection directory_;
  std::shared_ptr<const duo::DuoAuthClient> duo_;
  int log_fd_;
  DuoPolicy duo_policy_;
  // Shared by the requests of every thread; all are safe for that.
  mutable DirectoryLimit directory_limit_;
  mutable DropLog directory_drops_;
  // Requests whose push found no descriptor free for its connection.
  mutable DropLog duo_drops_{[] { return std::string(kNoDescriptorForDuo); }};
  // Challenge mode's, shared by every thread.
  DuoCounts duo_counts_;
  // The drops above, for the metrics (quorvane_dropped_total); counting nowhere until
  // CountIn().
  metrics::Counter directory_dropped_, duo_dropped_, challenge_dropped_;
  const metrics::Counter& DroppedCounter(const DropLog* drops) const;
  mutable Challenges challenges_;
  mutable AnswerReplies answer_replies_;
  mutable DropLog challenge_drops_{[] {
    return fmt::format("{} challenges pending, the most that challenge mode keeps",
                       kMaxPendingChallenges);
  }};

  // The answer to a challenge: its State taken back, then the factor it names.
  asio::awaitable<std::expected<Decision, Error>> AnswerChallenge(const radius::Request& request,
                                                                  const std::string& user,
                                                                  const std::string& answer,
                                                                  std::string_view state,
                                                                  const Logger& log) const;
};

}  // namespace quorvane::app
