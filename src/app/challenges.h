// Challenge mode's memory: the challenges pending an answer, and the replies to answers kept
// for the access server's retransmissions. Both are shared by every serving thread, since an
// answer comes with a new Identifier and so, most likely, to another thread than its
// challenge; each is split into stripes with a lock of their own, taken for a lookup or an
// insert only, and only by requests in challenge mode. Nothing survives a restart.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/ip/address.hpp>

namespace quorvane::app {

using ChallengeClock = std::function<std::chrono::steady_clock::time_point()>;

// A State is 24 octets: a counter of the process's challenges (8, so that no two are ever
// the same) and 16 from the system's CSPRNG (so that none can be guessed). One is handed out
// with each Access-Challenge and taken back once, by the answer from the same source address
// for the same user, within kChallengeLife.
class Challenges {
 public:
  static constexpr std::chrono::seconds kChallengeLife{120};
  static constexpr std::size_t kStateSize = 24;

  // At most `capacity` pending at once.
  explicit Challenges(std::size_t capacity, ChallengeClock now = std::chrono::steady_clock::now);

  // A new State for `user` from `source`; none when `capacity` are pending (or the CSPRNG
  // fails), so that the request is dropped and retried by its access server.
  // `duo_name`: the name Duo is asked about in the second round (empty: `user`).
  std::optional<std::string> Issue(std::string_view user, const asio::ip::address& source,
                                   std::string_view duo_name = {});

  enum class Redeemed { kOk, kUnknown, kMismatch };
  // Takes the State back: kOk when it is pending for `user` and `source`; kUnknown when it
  // never was, expired or was taken already; kMismatch when it was pending for another user or
  // source (it is gone then too: a State is tried once).
  // With kOk, `*duo_name` (when given) is the name Issue() was given for Duo.
  Redeemed Redeem(std::string_view state, std::string_view user, const asio::ip::address& source,
                  std::string* duo_name = nullptr);

  std::size_t Pending();

 private:
  using Key = std::array<std::uint8_t, kStateSize>;
  struct KeyHash {
    std::size_t operator()(const Key& key) const;  // of the random part
  };
  struct Entry {
    std::string user;
    std::string duo_name;  // empty: `user`
    asio::ip::address source;
    std::chrono::steady_clock::time_point expiry;
  };
  struct Stripe {
    std::mutex mutex;
    std::unordered_map<Key, Entry, KeyHash> entries;
    std::deque<std::pair<std::chrono::steady_clock::time_point, Key>> by_expiry;
    // Returns how many it dropped.
    std::size_t DropExpired(std::chrono::steady_clock::time_point now);
  };
  static constexpr std::size_t kStripes = 64;
  Stripe& StripeOf(const Key& key);

  // Takes a place for a new challenge; false when `capacity_` are pending.
  bool Reserve(std::chrono::steady_clock::time_point now);
  void DropAllExpired(std::chrono::steady_clock::time_point now);

  const std::size_t capacity_;
  const ChallengeClock now_;
  std::atomic<std::uint64_t> counter_{0};
  std::atomic<std::size_t> pending_{0};  // entries in all stripes, expired ones not yet dropped
  std::array<Stripe, kStripes> stripes_;
};

// The replies to challenge answers, for 30 s, by the request's source address and port,
// Identifier and Request Authenticator: an answer's State is used once, so a retransmission
// of the answer whose reply was lost would otherwise be refused. At most `capacity` kept; the
// oldest give way.
class AnswerReplies {
 public:
  static constexpr std::chrono::seconds kLife{30};

  struct Reply {
    bool accepted = false;
    std::string reply_message;
  };

  explicit AnswerReplies(std::size_t capacity,
                         ChallengeClock now = std::chrono::steady_clock::now);

  // `key`: see Key().
  void Put(std::string key, Reply reply);
  std::optional<Reply> Get(const std::string& key);

  static std::string Key(const asio::ip::address& address, unsigned short port,
                         std::uint8_t identifier, std::string_view request_authenticator);

 private:
  struct Stripe {
    std::mutex mutex;
    std::unordered_map<std::string, std::pair<std::chrono::steady_clock::time_point, Reply>>
        replies;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> by_age;
  };
  static constexpr std::size_t kStripes = 16;
  Stripe& StripeOf(const std::string& key);

  const std::size_t capacity_per_stripe_;
  const ChallengeClock now_;
  std::array<Stripe, kStripes> stripes_;
};

}  // namespace quorvane::app
