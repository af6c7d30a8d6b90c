// A burst of requests sent as a network access server sends them, for tests that send many at
// once and wait for every reply: each request goes out, and goes out again (the same octets, so
// the same Identifier and Request Authenticator) when what it waits for has not come within
// `retransmit_after`, up to `tries` copies in all. The last copy is waited for longer, so that a
// slow server fails no test here: a request that is never answered does.
//
// A reply belongs to the request of its client with its Identifier, so the requests of one
// client need distinct Identifiers. Every reply is kept. A second reply to a request sent more
// than once is normal (a copy that reached the server after the first was answered is a new
// request); more replies than copies sent is not.
//
// Not thread-safe. The clients must outlive the Nas; it reads their sockets only inside its
// calls, so a test may use them itself in between.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"
#include "support/radius_client.h"

namespace quorvane::testing {

struct NasRequest {
  RadiusClient* client;
  std::string datagram;
};

struct NasOptions {
  std::chrono::milliseconds retransmit_after = std::chrono::seconds(2);  // as NAS software is set
  int tries = 4;
  std::chrono::milliseconds last_wait = std::chrono::seconds(30);
};

class Nas {
 public:
  explicit Nas(std::vector<NasRequest> requests, NasOptions options = {});

  // Sends every request, then waits for a reply to each, sending again those without one.
  // True when every request has a reply.
  bool Exchange();

  // Sends every request once, for a test that waits for something else before AwaitReplies.
  void SendAll();
  // Sends one request once, for a test that spreads them over a time: once each was sent,
  // AwaitReplies.
  void SendOne(std::size_t request) { SendCopy(request); }

  // For requests that the server holds unanswered: sends every request, and again each one for
  // which `arrived()` (one flag per request, asked every few milliseconds) does not yet say it
  // reached the server, e.g. that its handler was entered. A copy of a request that is held is
  // dropped by the server, so only lost ones are decided. A request answered meanwhile is not
  // sent again. True when all arrived.
  bool SendUntil(const std::function<std::vector<bool>()>& arrived);
  // After SendAll or SendUntil: waits for a reply to every request, sending again those without
  // one, the first time `retransmit_after` after this call. True when every request has a reply.
  bool AwaitReplies();
  // After SendUntil has seen every request reach the server, where it is held: waits up to
  // `last_wait` for a reply to each without sending any again, so that no copy reaches the
  // server after its request was decided (it would be a new request). True when every
  // request has a reply.
  bool AwaitHeldReplies();

  std::size_t Size() const { return requests_.size(); }
  const std::vector<std::string>& Replies(std::size_t request) const { return replies_[request]; }
  const std::string& Datagram(std::size_t request) const { return requests_[request].datagram; }
  int Copies(std::size_t request) const { return copies_[request]; }
  int CopiesSent() const;       // over all requests
  std::size_t Answers() const;  // replies over all requests
  // Empty when every request has a reply, every reply verifies against its request
  // (CheckReply with `secret`) and has `code`, no request has more replies than copies sent,
  // and no datagram came that answers none of the requests; otherwise what is wrong.
  std::string Problems(std::string_view secret, std::uint8_t code) const;

 private:
  // Sends and receives until every request is `done` (true) or has been given up or answered
  // without being done (false); an answered request is not sent again. With `first_sent`, each
  // request's first copy went out before the call; without `send_again`, none goes out again.
  bool Drive(const std::function<std::vector<bool>()>& done, bool first_sent,
             bool send_again = true);
  void SendCopy(std::size_t request);
  // Takes what the clients have received, waiting at most `limit` when nothing has come.
  void Receive(std::chrono::milliseconds limit);
  std::vector<bool> Answered() const;

  std::vector<NasRequest> requests_;
  NasOptions options_;
  std::vector<RadiusClient*> clients_;
  std::vector<std::vector<std::size_t>> by_identifier_;  // per client: 256 request indices
  std::vector<std::vector<std::string>> replies_;
  std::vector<int> copies_;
  std::size_t next_client_ = 0;
  int stray_ = 0;
};

// For a server that may end instead of answering (a start under a tight limit): sends
// `request` through `client` every 2 s, as a NAS retransmits, until a datagram comes back
// (`reply`) or `server` ends (`ended`), for 10 s at most (neither then).
struct AnswerOrEnd {
  std::optional<std::string> reply;
  std::optional<ProcessResult> ended;
};
AnswerOrEnd SendUntilAnsweredOrEnded(RadiusClient& client, const std::string& request,
                                     Child& server);

}  // namespace quorvane::testing
