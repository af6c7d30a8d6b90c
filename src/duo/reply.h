// Decoding a Duo Auth API reply body. Every body is one JSON object (JSON null counts as one
// without members); the members below are matched without regard to case, the first match
// wins, and a missing or null member reads as empty or absent. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::duo {

struct DuoReply {
  std::string stat;
  std::optional<std::int32_t> code;
  std::optional<std::string> message;
  std::optional<std::string> message_detail;
  // Members of `Response`: the check reply's Time, the push reply's texts.
  std::optional<std::int64_t> time;
  std::string result;
  std::string status;
  std::string status_msg;
  std::string trusted_device_token;
  std::string txid;
};

// Fails with the JSON reader's own text when the body is not JSON, holds a value other than an
// object or null, or has a named member of the wrong type.
std::expected<DuoReply, Error> DecodeDuoReply(std::string_view body);

}  // namespace quorvane::duo
