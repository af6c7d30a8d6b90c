// The table of the requests one shard has in progress, which decides what a datagram that
// shares a request's client address, port and Identifier is (RFC 5080 section 2.2.2):
// - the same Request Authenticator: a retransmission of a request being decided, dropped;
// - another one: a new request, which the client sent because it gave up on the old one and
//   reused its Identifier. When it proves the shared secret with a valid
//   Message-Authenticator, the old requests are abandoned: their tasks are cancelled and
//   none of them is answered. Otherwise all are decided and answered side by side: anyone
//   who can forge a source address could send such a copy, and it must not cancel a login.
// Used by its shard's thread only; a Task must outlive its place in the table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include <asio/cancellation_signal.hpp>
#include <asio/ip/udp.hpp>

#include "radius/packet.h"

namespace quorvane::radius::internal {

// A request's client address, port and Identifier.
struct RequestKey {
  std::array<std::uint8_t, 16> address;  // IPv4 as its IPv4-mapped IPv6 form
  std::uint16_t port;
  std::uint8_t identifier;
  bool operator==(const RequestKey&) const = default;
};

struct RequestKeyHash {
  std::size_t operator()(const RequestKey& key) const;
};

// One request's task as the table knows it.
struct Task {
  RequestKey key{};
  Authenticator authenticator{};
  // Bound to the task when it is spawned: emitting it cancels the task's waits.
  asio::cancellation_signal cancel;
  bool abandoned = false;  // no reply goes out for an abandoned request
};

class InProgressTable {
 public:
  // Enters `task`, whose key and authenticator are set, unless it is a retransmission of a
  // request in progress (false). `proven`: the request carries a valid Message-Authenticator,
  // and abandons the others with its key.
  bool Enter(Task& task, bool proven);
  // Removes an entered task.
  void Leave(Task& task);
  // Puts `replacement`, whose key and authenticator are those of the entered `task`, in its
  // place: a request whose reply waits after its task has ended stays in progress, so that
  // its copies are still retransmissions and a proven new request still abandons it.
  void Replace(const Task& task, Task& replacement);
  std::size_t Size() const { return tasks_.size(); }

 private:
  std::unordered_multimap<RequestKey, Task*, RequestKeyHash> tasks_;
};

// An entered task's place in its table, left when the task ends; false when the task was not
// entered (a retransmission of a request in progress).
class Entered {
 public:
  Entered(InProgressTable& table, Task& task, bool proven)
      : table_(table), task_(task), entered_(table.Enter(task, proven)) {}
  ~Entered() {
    if (entered_) table_.Leave(task_);
  }
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  InProgressTable& table_;
  Task& task_;
  bool entered_;
};

RequestKey KeyOf(const asio::ip::udp::endpoint& client, std::uint8_t identifier);

}  // namespace quorvane::radius::internal
