/*
 * Sends a set of RADIUS requests, repeats those that stay unanswered and sorts the replies by
 * request. The public waiting calls all run through Drive, which differs only in what counts as
 * done and in whether first copies have already gone out or may be repeated. Drive alternates
 * SendCopy with Receive, and Receive finds a reply's request through the table built by the
 * constructor. Replies and copy counts add up over successive calls on one object, and Problems
 * judges the totals at the end.
 */
#include "support/nas.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quorvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks at every client and at what the test waits for.
constexpr auto kSlice = std::chrono::milliseconds(10);
// Marks an Identifier that no request uses; as the largest size_t it cannot be an index into
// requests_.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

}  // namespace

// Builds the table that matches replies to requests. clients_ holds each distinct client once and
// by_identifier_ grows in step with it, so one index serves both: the request of the second client
// with Identifier 7 is found at by_identifier_[1][7]. The sizes are taken from the member
// requests_, since the parameter has been moved from; this relies on requests_ being declared
// first.
Nas::Nas(std::vector<NasRequest> requests, NasOptions options)
    : requests_(std::move(requests)),
      options_(options),
      replies_(requests_.size()),
      copies_(requests_.size(), 0) {
  for (std::size_t i = 0; i < requests_.size(); ++i) {
    const NasRequest& r = requests_[i];
    auto known = std::find(clients_.begin(), clients_.end(), r.client);
    if (known == clients_.end()) {
      clients_.push_back(r.client);
      by_identifier_.emplace_back(256, kNone);
      known = clients_.end() - 1;
    }
    // The request stays in requests_, so that indices still match the caller's, but gets no slot
    // in the table.
    if (r.datagram.size() < 20) {
      ADD_FAILURE() << "request " << i << " is shorter than a RADIUS header";
      continue;
    }
    std::size_t& slot =
        by_identifier_[known - clients_.begin()][static_cast<unsigned char>(r.datagram[1])];
    if (slot != kNone) {
      ADD_FAILURE() << "requests " << slot << " and " << i
                    << " share a client and an Identifier: their replies cannot be told apart";
    }
    slot = i;
  }
}

bool Nas::Exchange() {
  return Drive([this] { return Answered(); }, false);
}

void Nas::SendAll() {
  for (std::size_t i = 0; i < requests_.size(); ++i) SendCopy(i);
}

bool Nas::SendUntil(const std::function<std::vector<bool>()>& arrived) {
  return Drive(arrived, false);
}

bool Nas::AwaitReplies() {
  return Drive([this] { return Answered(); }, true);
}

bool Nas::AwaitHeldReplies() {
  return Drive([this] { return Answered(); }, true, false);
}

// Each request has its own count of copies and its own due time. With the default options, copies
// of an unanswered request go out at about 0, 2, 4 and 6 s, and it is given up 30 s after the last
// one. The counts here are for this call alone; copies_ keeps the total.
bool Nas::Drive(const std::function<std::vector<bool>()>& done, bool first_sent, bool send_again) {
  const std::size_t n = requests_.size();
  std::vector<int> copies(n, 0);  // in this call
  std::vector<Clock::time_point> due(n, Clock::now());
  if (first_sent) {
    const bool last = !send_again || options_.tries <= 1;
    // A count already at `tries` makes the loop give the request up when it falls due, without
    // sending; a count of 1 leaves the remaining copies to send.
    std::fill(copies.begin(), copies.end(), last ? options_.tries : 1);
    std::fill(due.begin(), due.end(),
              Clock::now() + (last ? options_.last_wait : options_.retransmit_after));
  }
  std::vector<bool> given_up(n, false);
  for (;;) {
    const std::vector<bool> now_done = done();
    if (now_done.size() != n) {
      ADD_FAILURE() << "told about " << now_done.size() << " of " << n << " requests";
      return false;
    }
    const auto now = Clock::now();
    bool all_done = true;
    bool waiting = false;
    auto next = Clock::time_point::max();
    for (std::size_t i = 0; i < n; ++i) {
      if (now_done[i]) continue;
      all_done = false;
      // A request answered without being done no longer keeps the loop alive. When only such
      // requests and given-up ones remain, `waiting` stays false and the call returns false.
      if (given_up[i] || !replies_[i].empty()) continue;
      if (now >= due[i]) {
        if (copies[i] >= options_.tries) {
          given_up[i] = true;
          continue;
        }
        SendCopy(i);
        ++copies[i];
        due[i] = Clock::now() +
                 (copies[i] < options_.tries ? options_.retransmit_after : options_.last_wait);
      }
      waiting = true;
      next = std::min(next, due[i]);
    }
    if (all_done) return true;
    if (!waiting) return false;
    // Sending may have taken the time past `next`, so a negative rest becomes 0. A rest of 2 s is
    // cut to 10 ms, so that done() is asked again soon.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    Receive(std::clamp(left, std::chrono::milliseconds(0), kSlice));
  }
}

void Nas::SendCopy(std::size_t request) {
  requests_[request].client->Send(requests_[request].datagram);
  ++copies_[request];
}

void Nas::Receive(std::chrono::milliseconds limit) {
  bool any = false;
  for (std::size_t c = 0; c < clients_.size(); ++c) {
    // Waits on one client at a time, in turn, only when no client had anything.
    const bool waits = c == next_client_ % clients_.size();
    // Empties each client's queue. The full limit applies to one client a pass, and only until
    // something has come: with three clients, pass 4 waits on index 1. Without the turns, the same
    // client would get the wait each time.
    while (auto reply =
               clients_[c]->Receive(waits && !any ? limit : std::chrono::milliseconds(0))) {
      any = true;
      // The Identifier is the second octet; a datagram too short to have one counts as stray.
      const std::size_t request =
          reply->size() < 2 ? kNone : by_identifier_[c][static_cast<unsigned char>((*reply)[1])];
      if (request == kNone) {
        ++stray_;
      } else {
        replies_[request].push_back(std::move(*reply));
      }
    }
  }
  ++next_client_;
}

std::vector<bool> Nas::Answered() const {
  std::vector<bool> answered(replies_.size());
  for (std::size_t i = 0; i < replies_.size(); ++i) answered[i] = !replies_[i].empty();
  return answered;
}

int Nas::CopiesSent() const {
  int sum = 0;
  for (int c : copies_) sum += c;
  return sum;
}

std::size_t Nas::Answers() const {
  std::size_t sum = 0;
  for (const auto& r : replies_) sum += r.size();
  return sum;
}

std::string Nas::Problems(std::string_view secret, std::uint8_t code) const {
  std::vector<std::string> problems;
  for (std::size_t i = 0; i < requests_.size(); ++i) {
    const std::vector<std::string>& replies = replies_[i];
    if (replies.empty()) {
      problems.push_back(fmt::format("request {}: no reply to {} copies", i, copies_[i]));
    }
    // As many replies as copies is still accepted, since each copy may have been answered as a
    // request of its own.
    if (replies.size() > static_cast<std::size_t>(copies_[i])) {
      problems.push_back(
          fmt::format("request {}: {} replies to {} copies", i, replies.size(), copies_[i]));
    }
    for (const std::string& reply : replies) {
      const std::string wrong = CheckReply(reply, requests_[i].datagram, secret);
      if (!wrong.empty()) {
        problems.push_back(fmt::format("request {}: {}", i, wrong));
      } else if (static_cast<unsigned char>(reply[0]) != code) {
        problems.push_back(fmt::format("request {}: reply code {}, not {}", i,
                                       static_cast<unsigned char>(reply[0]), code));
      }
    }
  }
  if (stray_ > 0) problems.push_back(fmt::format("{} datagrams answer no request", stray_));
  std::string text;
  // Keeps a failure message readable: 13 problems give ten lines and "and 3 more".
  for (std::size_t i = 0; i < problems.size() && i < 10; ++i) text += problems[i] + "\n";
  if (problems.size() > 10) text += fmt::format("and {} more\n", problems.size() - 10);
  return text;
}

AnswerOrEnd SendUntilAnsweredOrEnded(RadiusClient& client, const std::string& request,
                                     Child& server) {
  AnswerOrEnd outcome;
  // 100 ticks of up to 100 ms make the 10 s. Copies go out at ticks 0, 20, 40, 60 and 80, which is
  // every 2 s. The reply is looked for first, so `ended` is set only in a tick that brought none.
  for (int tick = 0; tick < 100 && !outcome.reply && !outcome.ended; ++tick) {
    if (tick % 20 == 0) client.Send(request);
    outcome.reply = client.Receive(std::chrono::milliseconds(100));
    if (!outcome.reply) outcome.ended = server.Wait(std::chrono::milliseconds(0));
  }
  return outcome;
}

}  // namespace quorvane::testing
