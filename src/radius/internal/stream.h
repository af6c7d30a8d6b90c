// RADIUS packets on a stream (RFC 6614 section 2.6, RFC 7930): back to back, each
// delimited by the Length field of its header. A pure function over the bytes buffered so far;
// no sockets, no state, safe to call from any thread.
#pragma once

#include <cstddef>
#include <span>

namespace quorvane::radius::internal {

// What the bytes at the front of a stream's buffer hold.
struct Frame {
  enum class Kind { kNeedMore, kBad, kPacket };
  Kind kind;
  std::size_t length = 0;  // kPacket: the packet's octets, from the front of the buffer
};

// The next packet: its length once its header's Length is there and its octets have all
// arrived; kNeedMore before; kBad when the Length is below 20 or above 4096 (RFC 2865 section
// 3), which no later byte can mend, so the stream must be closed.
[[nodiscard]] Frame NextFrame(std::span<const std::byte> buffered);

}  // namespace quorvane::radius::internal
