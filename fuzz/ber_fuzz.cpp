// Feeds any octets through the stream framing, the message decoder and the dump, as the
// connection does with what a server sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ldap/ber.h"
#include "ldap/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane::ldap;
  std::string_view octets(reinterpret_cast<const char*>(data), size);
  (void)DumpMessage(octets);
  (void)DecodeMessage(octets);
  // Cut messages from the input as the stream reader does, until it needs more or fails.
  while (!octets.empty()) {
    auto length = FrameLength(octets);
    if (!length || *length == 0) break;
    if (*length > octets.size()) std::abort();
    auto message = DecodeMessage(octets.substr(0, *length));
    if (message) {
      (void)CheckResult(*message);
      if (!ValidateBer(octets.substr(0, *length))) std::abort();
    }
    octets.remove_prefix(*length);
  }
  return 0;
}
