// Decodes any bytes as a Duo Auth API reply body, as the Duo client does with every reply it
// reads. A body that decodes must be JSON; no input may throw or crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "duo/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto reply = quorvane::duo::DecodeDuoReply(body);
  if (reply && !nlohmann::json::accept(body)) __builtin_trap();
  return 0;
}
