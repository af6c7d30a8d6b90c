/*
 * Tracks requests in progress by client address, port and Identifier, holding plain pointers to
 * tasks it does not own. One key may have several tasks with different authenticators, so Leave()
 * and Replace() look for the task's address among those of its key.
 */
#include "radius/internal/in_progress.h"

#include <cstring>
#include <string_view>

#include <asio/cancellation_type.hpp>
#include <asio/ip/address_v6.hpp>

namespace quorvane::radius::internal {

std::size_t RequestKeyHash::operator()(const RequestKey& key) const {
  // The fields are packed into 19 bytes because hashing the struct itself could take in padding,
  // and equal keys would then hash differently.
  char bytes[sizeof key.address + 3];
  std::memcpy(bytes, key.address.data(), key.address.size());
  bytes[16] = static_cast<char>(key.port >> 8);
  bytes[17] = static_cast<char>(key.port);
  bytes[18] = static_cast<char>(key.identifier);
  return std::hash<std::string_view>()(std::string_view(bytes, sizeof bytes));
}

RequestKey KeyOf(const asio::ip::udp::endpoint& client, std::uint8_t identifier) {
  const asio::ip::address address = client.address();
  RequestKey key{};
  key.address = address.is_v4()
                    ? asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes()
                    : address.to_v6().to_bytes();
  key.port = client.port();
  key.identifier = identifier;
  return key;
}

bool InProgressTable::Enter(Task& task, bool proven) {
  auto [first, last] = tasks_.equal_range(task.key);
  for (auto it = first; it != last; ++it) {
    // Checked over all tasks before any is abandoned, so a retransmission cancels nothing.
    if (it->second->authenticator == task.authenticator) return false;
  }
  if (proven) {
    for (auto it = first; it != last; ++it) {
      Task& old = *it->second;
      if (old.abandoned) continue;
      // It stays in the table until its task ends, so that a late copy of it is still taken
      // for a retransmission. The cancellation only queues the completions of its waits.
      old.abandoned = true;
      old.cancel.emit(asio::cancellation_type::terminal);
    }
  }
  // Entered last, so that the loop above cannot abandon the new task itself.
  tasks_.emplace(task.key, &task);
  return true;
}

void InProgressTable::Leave(Task& task) {
  auto [first, last] = tasks_.equal_range(task.key);
  for (auto it = first; it != last; ++it) {
    if (it->second == &task) {
      tasks_.erase(it);
      return;
    }
  }
}

void InProgressTable::Replace(const Task& task, Task& replacement) {
  auto [first, last] = tasks_.equal_range(task.key);
  for (auto it = first; it != last; ++it) {
    if (it->second == &task) {
      // The key is the same, so the entry can stay where it is. A later Leave() of the old task
      // finds nothing and does nothing.
      it->second = &replacement;
      return;
    }
  }
}

}  // namespace quorvane::radius::internal
