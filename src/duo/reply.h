// Decoding a Duo Auth API reply body. Every body is one JSON object (JSON null counts as one
// without members); the members below are matched without regard to case, the first match
// wins, and a missing or null member reads as empty or absent. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::duo {

// Carried by the error of a call that the service did not answer: nothing came back (name
// resolution, connect, proxy or TLS failure, a connection silent until it was given up on, a
// body cut off), or what came back is no answer of the service's (an HTTP 5xx, whatever its
// body; a body that is not JSON, such as a proxy's page). JSON of another shape than a reply's
// is an answer, if a wrong one.
struct Unanswered {};

// One of the user's devices in a preauth reply: its ID and what it can do ("push", "phone",
// "sms", "mobile_otp", "auto"), in the service's order.
struct DuoDevice {
  std::string device;
  std::vector<std::string> capabilities;
};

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
  std::vector<DuoDevice> devices;  // the preauth reply's Devices
};

// Fails with the JSON reader's own text when the body is not JSON (carrying Unanswered), holds
// a value other than an object or null, or has a named member of the wrong type.
std::expected<DuoReply, Error> DecodeDuoReply(std::string_view body);

}  // namespace quorvane::duo
