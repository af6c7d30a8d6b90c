#include "radius/internal/stream.h"

#include "radius/packet.h"

namespace quorvane::radius::internal {

Frame NextFrame(std::span<const std::byte> buffered) {
  // The Length field is octets 3 and 4; it is judged as soon as it is there, so that a peer
  // cannot hold a connection open with a header that announces too much.
  if (buffered.size() < 4) return {Frame::Kind::kNeedMore};
  const std::size_t length =
      std::to_integer<std::size_t>(buffered[2]) << 8 | std::to_integer<std::size_t>(buffered[3]);
  if (length < kHeaderSize || length > kMaxPacketSize) return {Frame::Kind::kBad};
  if (buffered.size() < length) return {Frame::Kind::kNeedMore};
  return {Frame::Kind::kPacket, length};
}

}  // namespace quorvane::radius::internal
