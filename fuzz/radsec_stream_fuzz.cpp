// The RADIUS over TLS framing (radius/internal/stream.h) against a reference split. The input
// is read as a stream: the reference walks it by each header's Length, as RFC 6614 section 2.6
// says, until a Length out of bounds or the end. Then the same octets are fed to NextFrame()
// the way a connection buffers them, cut at every offset of the input into two reads, and at
// once whole; each way must yield exactly the reference's packets, the same verdict at the end
// (a bad Length, or bytes still waiting), and never read past what was buffered.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "radius/internal/stream.h"

namespace {

using quorvane::radius::internal::Frame;
using quorvane::radius::internal::NextFrame;

struct Split {
  std::vector<std::size_t> lengths;
  bool bad = false;
  std::size_t rest = 0;  // octets left over, waiting for more
};

Split Reference(std::span<const std::byte> data) {
  Split split;
  std::size_t at = 0;
  for (;;) {
    const std::size_t left = data.size() - at;
    if (left < 4) break;
    const std::size_t length = std::to_integer<std::size_t>(data[at + 2]) * 256 +
                               std::to_integer<std::size_t>(data[at + 3]);
    if (length < 20 || length > 4096) {
      split.bad = true;
      return split;
    }
    if (left < length) break;
    split.lengths.push_back(length);
    at += length;
  }
  split.rest = data.size() - at;
  return split;
}

// Appends `piece` to `buffer` and takes out every whole packet, as a connection's read loop
// does; true once the stream went bad.
bool Feed(std::vector<std::byte>& buffer, std::span<const std::byte> piece, Split& got) {
  buffer.insert(buffer.end(), piece.begin(), piece.end());
  // A copy of exactly what is buffered, so that the sanitizer catches a read beyond it.
  const std::vector<std::byte> exact(buffer);
  std::size_t at = 0;
  bool bad = false;
  for (;;) {
    const Frame frame = NextFrame(std::span(exact).subspan(at));
    if (frame.kind == Frame::Kind::kBad) {
      bad = got.bad = true;
      break;
    }
    if (frame.kind == Frame::Kind::kNeedMore) break;
    if (frame.length < 20 || frame.length > 4096 || frame.length > exact.size() - at) {
      std::abort();
    }
    got.lengths.push_back(frame.length);
    at += frame.length;
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
  return bad;
}

void Check(const Split& want, const Split& got) {
  if (got.lengths != want.lengths || got.bad != want.bad) std::abort();
  if (!want.bad && got.rest != want.rest) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::span<const std::byte> data(reinterpret_cast<const std::byte*>(bytes), size);
  const Split want = Reference(data);
  for (std::size_t cut = 0; cut <= size; ++cut) {
    Split got;
    std::vector<std::byte> buffer;
    if (!Feed(buffer, data.first(cut), got)) Feed(buffer, data.subspan(cut), got);
    got.rest = buffer.size();
    Check(want, got);
  }
  // Octet by octet, as a peer that writes one byte at a time.
  Split got;
  std::vector<std::byte> buffer;
  for (std::size_t i = 0; i < size && !got.bad; ++i) Feed(buffer, data.subspan(i, 1), got);
  got.rest = buffer.size();
  Check(want, got);
  return 0;
}
