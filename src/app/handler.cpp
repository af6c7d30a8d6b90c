#include "app/handler.h"

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "app/user_name.h"
#include "base/memory.h"
#include "base/quote.h"
#include "https/client.h"

namespace quorvane::app {
namespace {

// How long a request waits for a directory slot at most. A slot frees as soon as a check ends,
// sub-millisecond on a healthy directory, so a wait this long means the directory cannot keep
// up. It stays well under the 1-3 s after which access servers retransmit: a request kept
// waiting longer would only meet its own retransmission, dropped as a copy in progress.
constexpr std::chrono::milliseconds kDirectoryWait{250};

std::int64_t RequestNumber() {
  // Milliseconds since the epoch, rounded toward zero; not unique by design.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

// A push whose connection could not be opened for want of a descriptor: our own exhaustion.
bool NoDescriptorForPush(const Error& error) {
  const https::CurlFailure* failure = error.Find<https::CurlFailure>();
  return failure != nullptr && failure->no_descriptor;
}

bool OutOfMemory(const Error& error) {
  const https::CurlFailure* failure = error.Find<https::CurlFailure>();
  return failure != nullptr && failure->out_of_memory;
}

// The end user's address for Duo's IP-based policies: the Calling-Station-Id when it is an
// IPv4 or IPv6 address, written in its usual form, and only from a request whose
// Message-Authenticator verified, since without that proof anyone on the path could rewrite it
// to an address that Duo trusts. Empty otherwise.
std::string ClientIp(const radius::Request& request) {
  if (!request.message_authenticator) return {};
  const std::string calling = request.AttributeText(radius::AttributeType::kCallingStationId);
  asio::error_code ec;
  const asio::ip::address address = asio::ip::make_address(calling, ec);
  if (ec || (address.is_v6() && address.to_v6().scope_id() != 0)) return {};
  return address.to_string();
}

// A failure that our own limits caused, whatever libcurl made of it (an exhausted descriptor
// table looks like a connect failure, a resolver that cannot start like an unknown host).
bool OwnExhaustion(const Error& error) {
  return NoDescriptorForPush(error) || OutOfMemory(error) || MemoryShort();
}

// One second-factor call as the counts see it: begun when made, ended once with its outcome,
// or as an error when it ends some other way (an error returned, a cancelled request).
class DuoCall {
 public:
  DuoCall(const DuoCounts* counts, duo::Factor factor)
      : counts_(counts != nullptr && counts->counted ? counts : nullptr),
        factor_(static_cast<std::size_t>(factor)) {
    if (counts_ == nullptr) return;
    started_ = std::chrono::steady_clock::now();
    counts_->begun.Add();
  }
  ~DuoCall() { End(DuoCounts::kError); }
  DuoCall(const DuoCall&) = delete;
  DuoCall& operator=(const DuoCall&) = delete;

  void End(DuoCounts::Outcome outcome) {
    if (counts_ == nullptr) return;
    counts_->ended.Add();
    counts_->calls[factor_][outcome].Add();
    counts_->seconds[factor_].Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count());
    counts_ = nullptr;
  }

 private:
  const DuoCounts* counts_;
  std::size_t factor_;
  std::chrono::steady_clock::time_point started_;
};

// The second factor of a request whose directory checks passed: the factor the password named
// (append mode), else a push, on the device it named, else on any. Duo is asked about
// `duo_user` (Duo.UsernameAttribute's value), or about `user` when that is empty.
asio::awaitable<std::expected<Decision, Error>> SecondFactorStage(const std::string& user,
                                                                  std::string duo_user,
                                                                  const Logger& log,
                                                                  const SecondFactor& duo) {
  const FactorChoice& choice = duo.factor;
  duo::AuthCall call;
  call.username = duo_user.empty() ? user : std::move(duo_user);
  call.factor = choice.factor;
  call.passcode = choice.passcode;
  call.ipaddr = duo.ipaddr;
  const std::string_view factor = duo::FactorName(choice.factor);
  // The factor's name only: a passcode never reaches a log line.
  if (choice.named) {
    if (choice.device > 0) {
      log.Printf("Asking DUO for factor {} on device {} of user {}", factor, choice.device, user);
    } else {
      log.Printf("Asking DUO for factor {} of user {}", factor, user);
    }
  }
  DuoCall counted(duo.counts, choice.factor);
  // What the service gave no answer to, for fail mode: the call's error, or an HTTP 5xx.
  std::optional<Error> unanswered;
  std::expected<duo::AuthAnswer, Error> answer = std::unexpected(Error(""));
  if (choice.device > 0) {
    auto devices = co_await duo.client->Preauth(call.username);
    if (!devices) {
      answer = std::unexpected(std::move(devices.error()));
    } else {
      int seen = 0;
      for (const duo::DuoDevice& device : *devices) {
        const auto& can = device.capabilities;
        if (std::find(can.begin(), can.end(), factor) != can.end() && ++seen == choice.device) {
          call.device = device.device;
          break;
        }
      }
      if (call.device == "auto") {
        log.Printf("User {} has no device {} that can do {}: {} such devices", user,
                   choice.device, factor, seen);
        log.Printf("Reject auth request from user {}", user);
        counted.End(DuoCounts::kDeny);
        co_return Decision{};
      }
    }
  }
  if (call.device != "auto" || choice.device == 0) answer = co_await duo.client->Auth(call);
  if (!answer && duo::IsUnanswered(answer.error())) unanswered = answer.error();
  if (answer && answer->server_error) unanswered = Error("an HTTP 5xx status");
  if (duo.policy.fail_open && unanswered && !OwnExhaustion(*unanswered)) {
    log.Printf(
        "Failing open for user {}: Duo gave no answer to the {}, and Duo.FailMode is safe, so "
        "the directory checks alone decide: {}",
        user, factor, *unanswered);
    log.Printf("Final auth status for user {}: {}", user, true);
    counted.End(DuoCounts::kFailOpen);
    co_return Decision{.accepted = true, .reply_message = {}, .state = {}};
  }
  if (!answer) {
    co_return std::unexpected(
        Errorf("DUO auth for user {} failed with error: {}", user, answer.error()));
  }
  if (choice.factor == duo::Factor::kSms) {
    // The service sends new passcodes and denies the call: the user logs in again with one.
    log.Printf("DUO sent SMS passcodes to user {}", user);
    log.Printf("Reject auth request from user {}", user);
    counted.End(DuoCounts::kDeny);
    co_return Decision{
        .accepted = false,
        .reply_message = duo.policy.challenge && !duo.policy.append
                             ? std::string("New SMS passcodes were sent to your phone. Log in "
                                           "again, and answer with one of them.")
                             : fmt::format("New SMS passcodes were sent to your phone. Log in "
                                           "again with your password, then {} and one of the "
                                           "passcodes.",
                                           duo.policy.delimiter),
        .state = {}};
  }
  log.Printf("DUO auth status for user {}: {}", user, answer->allowed);
  counted.End(answer->allowed ? DuoCounts::kAllow : DuoCounts::kDeny);
  if (!answer->allowed) {
    log.Printf("Reject auth request from user {}", user);
    co_return Decision{};
  }
  log.Printf("Final auth status for user {}: {}", user, true);
  co_return Decision{.accepted = true, .reply_message = {}, .state = {}};
}

}  // namespace

asio::awaitable<std::expected<Decision, Error>> AuthRequest(const std::string& user,
                                                        std::string password, const Logger& log,
                                                        const LdapConnection& directory,
                                                        const SecondFactor& duo,
                                                        DirectoryLimit::Slot directory_slot) {
  // An empty name would make a bind that some directories take as anonymous (RFC 4513
  // sections 5.1.2 and 6.3.1), and it names nobody: refused before any directory work.
  if (user.empty()) co_return std::unexpected(Error("the request has no user name"));
  // Duo is asked about the name as typed, the directory about the name it matches: where they
  // differ a second factor could be skipped, so such a name is refused before any work.
  if (duo.client != nullptr) {
    const bool dn_template = IsDnTemplate(directory.userDn);
    if (std::optional<std::string> why = OtherNameInTheDirectory(user, dn_template)) {
      co_return std::unexpected(Errorf("the user name is refused: {}", *why));
    }
  }
  // A request without a password cannot pass: the password check refuses it without
  // contacting the directory, so the group check's connection, bind and search are not made.
  if (!directory.groupFilter.empty() && !password.empty()) {
    auto member = co_await directory.CheckGroupMembership(user, log);
    if (!member) {
      co_return std::unexpected(Errorf(
          "LDAP group membership check for user {} failed with error: {}", user, member.error()));
    }
    log.Printf("LDAP group membership check status for user {}: {}", user, *member);
    if (!*member) {
      log.Printf("Reject auth request from user {}", user);
      co_return Decision{};
    }
  }

  std::string duo_name;
  const std::string no_attribute;
  auto bound = co_await directory.CheckUser(
      user, password, log, duo.client != nullptr ? duo.policy.username_attribute : no_attribute,
      &duo_name);
  directory_slot.Reset();  // a push may wait a minute
  if (!bound) {
    co_return std::unexpected(
        Errorf("LDAP auth for user {} failed with error: {}", user, bound.error()));
  }
  log.Printf("LDAP auth status for user {}: {}", user, *bound);
  if (!*bound) {
    log.Printf("Reject auth request from user {}", user);
    co_return Decision{};
  }

  if (duo.client != nullptr && duo.policy.challenge && !duo.factor.named) {
    std::optional<std::string> state = duo.challenges->Issue(user, duo.source, duo_name);
    if (!state) {
      co_return std::unexpected(Error::WithValue("no room for another pending challenge",
                                                 Dropped{duo.challenge_drops}));
    }
    log.Printf("Sending DUO challenge to user {}", user);
    co_return Decision{
        .accepted = false,
        .reply_message = fmt::format(
            "Duo second factor for {}. Enter a passcode, or push, phone or sms.", user),
        .state = std::move(*state)};
  }
  if (duo.client != nullptr) {
    co_return co_await SecondFactorStage(user, std::move(duo_name), log, duo);
  }

  log.Printf("Final auth status for user {}: {}", user, true);
  co_return Decision{.accepted = true, .reply_message = {}, .state = {}};
}

RequestHandler::RequestHandler(LdapConnection directory,
                               std::shared_ptr<const duo::DuoAuthClient> duo, int log_fd,
                               std::size_t max_directory_checks, DuoPolicy duo_policy,
                               ChallengeClock challenge_clock)
    : directory_(std::move(directory)),
      duo_(std::move(duo)),
      log_fd_(log_fd),
      duo_policy_(duo_policy),
      directory_limit_(max_directory_checks, kDirectoryWait),
      directory_drops_([this] {
        return fmt::format(
            "{} directory checks in progress and {} waiting, the most that Ldap.MaxConcurrent "
            "allows",
            directory_limit_.InUse(), directory_limit_.Waiting());
      }),
      challenges_(kMaxPendingChallenges, challenge_clock),
      answer_replies_(kMaxPendingChallenges, std::move(challenge_clock)) {}

asio::awaitable<void> RequestHandler::HandleRequest(radius::ReplyWriter& writer,
                                                    const radius::Request& request) const {
  std::string user = request.AttributeText(radius::AttributeType::kUserName);
  // An absent or undecodable password is an empty one; the password check refuses it.
  std::string password = request.UserPassword().value_or(std::string());
  // In challenge mode a request with a State answers a challenge: its directory checks passed
  // in the first round, and its User-Password names the factor.
  std::optional<std::span<const std::byte>> state;
  if (duo_ && duo_policy_.challenge)
    state = request.packet.FirstAttribute(radius::AttributeType::kState);
  SecondFactor second_factor{
      duo_.get(),        duo_policy_,      {}, {}, &challenges_, request.client_address,
      &challenge_drops_, &duo_counts_};
  if (duo_ && duo_policy_.append && !state) {
    second_factor.factor = SplitFactor(password, duo_policy_.delimiter);
    password = std::exchange(second_factor.factor.password, {});
  }
  // Taken before the first line: a request dropped here has not started, so, like a datagram
  // dropped at the bound on requests in flight, it leaves no request-log line; the drop line
  // counts it. A request the directory will not see (AuthRequest) takes none.
  DirectoryLimit::Slot slot;
  if (!user.empty() && !password.empty() && !state) {
    slot = directory_limit_.TryTake();
    if (!slot) {
      auto waited = co_await directory_limit_.Wait();
      if (!waited) {
        // An abandoned request ends as quietly, and is no drop.
        if (waited.error() != DirectoryLimit::Refusal::kCancelled) {
          directory_drops_.Count(co_await asio::this_coro::executor);
          directory_dropped_.Add();
        }
        co_return;
      }
      slot = std::move(*waited);
    }
  }
  Logger log = RequestLog(RequestNumber(), log_fd_);
  log.Print("Handling new request");
  if (!request.peer_certificate.empty()) {
    log.Printf("From RadSec peer {} at {}", request.peer_certificate, request.client_text);
  } else if (!request.client_name.empty()) {
    log.Printf("From client {} at {}", Quote(request.client_name), request.client_text);
  }

  if (duo_ && duo_policy_.send_client_ip) second_factor.ipaddr = ClientIp(request);
  std::expected<Decision, Error> accepted = std::unexpected(Error(""));
  if (state) {
    accepted = co_await AnswerChallenge(request, user, password, radius::Text(*state), log);
  } else {
    accepted = co_await AuthRequest(user, std::move(password), log, directory_, second_factor,
                                    std::move(slot));
  }
  radius::Code code = radius::Code::kAccessReject;
  std::vector<radius::ReplyAttribute> attributes;
  if (!accepted) {
    const Dropped* dropped = accepted.error().Find<Dropped>();
    const Dropped no_descriptor{&duo_drops_};
    if (dropped == nullptr && NoDescriptorForPush(accepted.error())) dropped = &no_descriptor;
    // A failure met while the process is short of memory is taken for that want, not for the
    // request's answer: a TLS library or libcurl that could not allocate reports some error of
    // its own. The request is dropped as one that ran out of memory (the server counts it),
    // and its client's retransmission is decided afresh.
    if (dropped == nullptr && (OutOfMemory(accepted.error()) || MemoryShort())) {
      throw std::bad_alloc();
    }
    if (dropped != nullptr) {
      log.Printf("Dropped the request of user {}: {}", user, accepted.error());
      dropped->drops->Count(co_await asio::this_coro::executor);
      DroppedCounter(dropped->drops).Add();
      co_return;
    }
    log.Printf("Error while performing auth for user {}: {}", user, accepted.error());
  } else {
    if (accepted->accepted) code = radius::Code::kAccessAccept;
    if (!accepted->state.empty()) {
      code = radius::Code::kAccessChallenge;
      attributes.push_back({radius::AttributeType::kState, accepted->state});
    }
    if (!accepted->reply_message.empty()) {
      attributes.push_back({radius::AttributeType::kReplyMessage, accepted->reply_message});
    }
  }

  log.Printf("Writing {} to {}", radius::CodeName(code), request.client_text);
  if (auto sent = co_await writer.Write(code, attributes); !sent) {
    log.Printf("Encountered error when responding to request: {}", sent.error());
  }
}

asio::awaitable<std::expected<Decision, Error>> RequestHandler::AnswerChallenge(
    const radius::Request& request, const std::string& user, const std::string& answer,
    std::string_view state, const Logger& log) const {
  const std::string key = AnswerReplies::Key(
      request.client_address, request.client_port, request.packet.identifier,
      std::string_view(reinterpret_cast<const char*>(request.packet.authenticator.data()),
                       request.packet.authenticator.size()));
  // A retransmission of an answer already decided: its State is gone, so the reply is the
  // one kept for it.
  if (std::optional<AnswerReplies::Reply> kept = answer_replies_.Get(key)) {
    log.Printf("Sending the reply to the answer of user {} again", user);
    co_return Decision{
        .accepted = kept->accepted, .reply_message = kept->reply_message, .state = {}};
  }
  if (user.empty()) co_return std::unexpected(Error("the request has no user name"));
  std::string duo_name;
  switch (challenges_.Redeem(state, user, request.client_address, &duo_name)) {
    case Challenges::Redeemed::kUnknown:
      co_return std::unexpected(Error("the State is unknown, expired or used already"));
    case Challenges::Redeemed::kMismatch:
      co_return std::unexpected(Error("the State was issued to another user or source"));
    case Challenges::Redeemed::kOk:
      break;
  }
  Decision decision;
  std::optional<FactorChoice> choice = ParseFactor(answer);
  if (!choice) {
    log.Printf("The answer of user {} names no second factor", user);
    log.Printf("Reject auth request from user {}", user);
    decision.reply_message =
        "The answer names no second factor: enter a passcode, or push, phone or sms.";
  } else {
    SecondFactor duo{duo_.get(), duo_policy_, {}, std::move(*choice), nullptr, {}, nullptr};
    if (duo_policy_.send_client_ip) duo.ipaddr = ClientIp(request);
    auto decided = co_await SecondFactorStage(user, std::move(duo_name), log, duo);
    if (!decided) co_return std::unexpected(std::move(decided.error()));
    decision = std::move(*decided);
    // A reject in challenge mode says which factor failed.
    if (!decision.accepted && decision.reply_message.empty()) {
      decision.reply_message =
          fmt::format("The Duo {} was not accepted.", duo::FactorName(duo.factor.factor));
    }
  }
  answer_replies_.Put(key, {decision.accepted, decision.reply_message});
  co_return decision;
}

const metrics::Counter& RequestHandler::DroppedCounter(const DropLog* drops) const {
  if (drops == &duo_drops_) return duo_dropped_;
  if (drops == &challenge_drops_) return challenge_dropped_;
  return directory_dropped_;
}

void RequestHandler::CountIn(metrics::Registry& registry) {
  directory_.CountIn(registry);
  for (auto [counter, reason] : {std::pair{&directory_dropped_, "directory-bound"},
                                 std::pair{&duo_dropped_, "no-descriptor-for-duo"},
                                 std::pair{&challenge_dropped_, "challenge-bound"}}) {
    *counter = registry.CounterSeries(std::string(kDroppedName), std::string(kDroppedHelp),
                                      {"reason"}, {reason});
  }
  if (duo_ == nullptr) return;
  static constexpr duo::Factor kFactors[] = {duo::Factor::kPush, duo::Factor::kPasscode,
                                             duo::Factor::kPhone, duo::Factor::kSms};
  static constexpr const char* kOutcomes[] = {"allow", "deny", "error", "fail-open"};
  for (duo::Factor factor : kFactors) {
    const auto f = static_cast<std::size_t>(factor);
    const std::string name(duo::FactorName(factor));
    for (std::size_t o = 0; o < std::size(kOutcomes); ++o) {
      duo_counts_.calls[f][o] =
          registry.CounterSeries("quorvane_duo_calls_total", "Duo calls by factor and outcome.",
                                 {"factor", "outcome"}, {name, kOutcomes[o]});
    }
    duo_counts_.seconds[f] = registry.HistogramSeries(
        "quorvane_duo_call_seconds", "The time of a Duo call, an answered push's included.",
        {"factor"}, {name});
  }
  duo_counts_.begun = registry.Unlisted();
  duo_counts_.ended = registry.Unlisted();
  duo_counts_.counted = true;
  registry.GaugeSeries("quorvane_duo_pending", "Duo calls waiting for their answer now.", {}, {},
                       [this] {
                         // The ends first: every call they count was begun before.
                         const std::uint64_t ended = duo_counts_.ended.Total();
                         const std::uint64_t begun = duo_counts_.begun.Total();
                         return begun > ended ? static_cast<double>(begun - ended) : 0.0;
                       });
  if (duo_policy_.challenge) {
    registry.GaugeSeries("quorvane_challenges_pending", "Access-Challenges awaiting an answer.",
                         {}, {}, [this] { return static_cast<double>(challenges_.Pending()); });
  }
}

radius::Handler RequestHandler::AsHandler() const {
  // A plain lambda returning the member coroutine: the coroutine refers to *this, which
  // outlives the service, and to the writer and request, which outlive the handler call.
  return [this](radius::ReplyWriter& writer, const radius::Request& request) {
    return HandleRequest(writer, request);
  };
}

}  // namespace quorvane::app
