/*
 * Issues one-time states for pending challenges, redeems them, and keeps replies to answers for a
 * short time. Issue() clears its stripe of expired entries, takes a place in the shared pending_
 * count and only then inserts; Redeem() removes the entry and gives the place back. Each stripe
 * pairs a hash map with a queue filled on insertion, so expiry looks at the queue's front instead
 * of scanning the map. A queue record can outlive its map entry, so the map is checked before an
 * erase.
 */
#include "app/challenges.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <openssl/rand.h>

namespace quorvane::app {
namespace {

// The result depends on the host's byte order, which is enough for picking a bucket or stripe
// within one process.
std::uint64_t Load64(const std::uint8_t* octets) {
  std::uint64_t value;
  std::memcpy(&value, octets, sizeof value);
  return value;
}

}  // namespace

std::size_t Challenges::KeyHash::operator()(const Key& key) const {
  return static_cast<std::size_t>(Load64(key.data() + 8));
}

Challenges::Challenges(std::size_t capacity, ChallengeClock now)
    : capacity_(capacity), now_(std::move(now)) {}

Challenges::Stripe& Challenges::StripeOf(const Key& key) {
  // Octets 16 to 23 pick the stripe and KeyHash reads 8 to 15, so keys sharing a stripe still
  // spread over its buckets.
  return stripes_[Load64(key.data() + 16) % kStripes];
}

// The caller holds the stripe's mutex and subtracts the result from pending_.
std::size_t Challenges::Stripe::DropExpired(std::chrono::steady_clock::time_point now) {
  std::size_t dropped = 0;
  while (!by_expiry.empty() && by_expiry.front().first <= now) {
    auto found = entries.find(by_expiry.front().second);
    // A redeemed entry has left its queue record behind; it is not counted here, since Redeem()
    // already gave its place back.
    if (found != entries.end() && found->second.expiry <= now) {
      entries.erase(found);
      ++dropped;
    }
    by_expiry.pop_front();
  }
  return dropped;
}

void Challenges::DropAllExpired(std::chrono::steady_clock::time_point now) {
  for (Stripe& stripe : stripes_) {
    std::lock_guard lock(stripe.mutex);
    pending_.fetch_sub(stripe.DropExpired(now), std::memory_order_relaxed);
  }
}

// Call this with no stripe locked: DropAllExpired() locks each in turn, and std::mutex is not
// recursive.
bool Challenges::Reserve(std::chrono::steady_clock::time_point now) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The old value decides: with a capacity of 100, an old count of 99 gets the last place, while
    // 100 is undone below.
    if (pending_.fetch_add(1, std::memory_order_relaxed) < capacity_) return true;
    pending_.fetch_sub(1, std::memory_order_relaxed);
    // Full, perhaps of expired ones in stripes nobody touched since: dropped, then once more.
    if (attempt == 0) DropAllExpired(now);
  }
  return false;
}

std::optional<std::string> Challenges::Issue(std::string_view user,
                                             const asio::ip::address& source,
                                             std::string_view duo_name) {
  Key key;
  const std::uint64_t count = counter_.fetch_add(1, std::memory_order_relaxed);
  std::memcpy(key.data(), &count, sizeof count);
  if (RAND_bytes(key.data() + 8, static_cast<int>(key.size() - 8)) != 1) return std::nullopt;
  const auto now = now_();
  Stripe& stripe = StripeOf(key);
  {
    std::lock_guard lock(stripe.mutex);
    pending_.fetch_sub(stripe.DropExpired(now), std::memory_order_relaxed);
  }
  if (!Reserve(now)) return std::nullopt;
  {
    std::lock_guard lock(stripe.mutex);
    stripe.entries.emplace(
        key, Entry{std::string(user), std::string(duo_name), source, now + kChallengeLife});
    stripe.by_expiry.emplace_back(now + kChallengeLife, key);
  }
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

Challenges::Redeemed Challenges::Redeem(std::string_view state, std::string_view user,
                                        const asio::ip::address& source, std::string* duo_name) {
  // The copy below reads a whole key, so any other length must be turned away first.
  if (state.size() != kStateSize) return Redeemed::kUnknown;
  Key key;
  std::memcpy(key.data(), state.data(), key.size());
  const auto now = now_();
  Stripe& stripe = StripeOf(key);
  Entry entry;
  {
    std::lock_guard lock(stripe.mutex);
    pending_.fetch_sub(stripe.DropExpired(now), std::memory_order_relaxed);
    auto found = stripe.entries.find(key);
    if (found == stripe.entries.end()) return Redeemed::kUnknown;
    // Moving out and erasing under one lock lets only one of two concurrent answers get the entry.
    entry = std::move(found->second);
    stripe.entries.erase(found);
    pending_.fetch_sub(1, std::memory_order_relaxed);
  }
  if (entry.user != user || entry.source != source) return Redeemed::kMismatch;
  if (duo_name != nullptr) *duo_name = std::move(entry.duo_name);
  return Redeemed::kOk;
}

std::size_t Challenges::Pending() {
  DropAllExpired(now_());
  return pending_.load(std::memory_order_relaxed);
}

AnswerReplies::AnswerReplies(std::size_t capacity, ChallengeClock now)
    : capacity_per_stripe_(std::max<std::size_t>(1, capacity / kStripes)), now_(std::move(now)) {}

std::string AnswerReplies::Key(const asio::ip::address& address, unsigned short port,
                               std::uint8_t identifier, std::string_view request_authenticator) {
  std::string key = address.to_string();
  // The zero octets keep address and port digits from running together.
  key += '\0';
  key += std::to_string(port);
  key += '\0';
  key += static_cast<char>(identifier);
  key.append(request_authenticator);
  return key;
}

AnswerReplies::Stripe& AnswerReplies::StripeOf(const std::string& key) {
  return stripes_[std::hash<std::string>()(key) % kStripes];
}

void AnswerReplies::Put(std::string key, Reply reply) {
  const auto now = now_();
  Stripe& stripe = StripeOf(key);
  std::lock_guard lock(stripe.mutex);
  // The oldest go first: those beyond their life, then any beyond the capacity.
  while (!stripe.by_age.empty() && (stripe.by_age.front().first + kLife <= now ||
                                    stripe.replies.size() >= capacity_per_stripe_)) {
    auto found = stripe.replies.find(stripe.by_age.front().second);
    // A key stored at 0 s and again at 10 s has two records; the first no longer matches the
    // reply's time, so dropping it leaves the newer reply in place.
    if (found != stripe.replies.end() && found->second.first == stripe.by_age.front().first) {
      stripe.replies.erase(found);
    }
    stripe.by_age.pop_front();
  }
  // The queue copies the key before the next line moves it away.
  stripe.by_age.emplace_back(now, key);
  stripe.replies.insert_or_assign(std::move(key), std::pair{now, std::move(reply)});
}

std::optional<AnswerReplies::Reply> AnswerReplies::Get(const std::string& key) {
  const auto now = now_();
  Stripe& stripe = StripeOf(key);
  std::lock_guard lock(stripe.mutex);
  auto found = stripe.replies.find(key);
  // An expired reply is only hidden here; a later Put() to the stripe erases it.
  if (found == stripe.replies.end() || found->second.first + kLife <= now) return std::nullopt;
  return found->second.second;
}

}  // namespace quorvane::app
