/*
 * Parses a reply body into an ordered JSON tree and copies the members it knows into a DuoReply,
 * first the top-level ones, then those of Response and its Devices. Text and Integer find a member
 * through Member and tell absent (an empty optional) from malformed (an error). QUORVANE_READ
 * turns such an error into an early return, so a caller gets a complete reply or none. Only a
 * parse failure carries Unanswered; an error of shape does not.
 */
#include "duo/reply.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"

namespace quorvane::duo {
namespace {

// Document order, so that the first of several members differing only in case is the one
// taken.
using Json = nlohmann::ordered_json;

// The member called `name` in any case; null when missing or null.
const Json* Member(const Json& object, std::string_view name) {
  // items() on an array would offer the indexes as keys, so anything but an object has no members
  // here.
  if (!object.is_object()) return nullptr;
  for (const auto& [key, value] : object.items()) {
    // The first match decides even when it is null: after "stat": null, a later "Stat": "OK" is
    // not looked at.
    if (EqualFold(key, name)) return value.is_null() ? nullptr : &value;
  }
  return nullptr;
}

// Gives the JSON type of the value, not the value, so reply content stays out of the error.
Error TypeError(std::string_view name, const Json& value, std::string_view want) {
  return Error(fmt::format("json: cannot read {} value into member {} of type {}",
                           value.type_name(), name, want));
}

std::expected<std::optional<std::string>, Error> Text(const Json& object, std::string_view name) {
  const Json* value = Member(object, name);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) return std::unexpected(TypeError(name, *value, "string"));
  return value->get<std::string>();
}

// The parser stores a whole number without a sign as unsigned, a negative one as signed, and one
// with a fraction, an exponent or more than 64 bits as a float. Each kind is range-checked in its
// own type before the cast.
template <class Int>
std::expected<std::optional<Int>, Error> Integer(const Json& object, std::string_view name,
                                                 std::string_view want) {
  const Json* value = Member(object, name);
  if (value == nullptr) return std::nullopt;
  // Must come before the signed test: is_number_integer() is true for unsigned values too, and
  // reading 2^63 as int64 would turn it negative.
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    // For int32, 2147483647 passes and 2147483648 fails. The limit is cast so that both sides
    // compare as unsigned.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      return std::unexpected(Error(
          fmt::format("json: cannot read number {} into member {} of type {}", v, name, want)));
    }
    return static_cast<Int>(v);
  }
  if (value->is_number_integer()) {
    const auto v = value->get<std::int64_t>();
    if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max()) {
      return std::unexpected(Error(
          fmt::format("json: cannot read number {} into member {} of type {}", v, name, want)));
    }
    return static_cast<Int>(v);
  }
  // Refused even when the value is whole, such as 1.0 or 1e3.
  if (value->is_number_float()) {
    return std::unexpected(Error(fmt::format(
        "json: cannot read number {} into member {} of type {}", value->dump(), name, want)));
  }
  return std::unexpected(TypeError(name, *value, want));
}

// Evaluates `expr` once, then moves its value into `target` or its error out of the enclosing
// function, which must therefore return an expected with Error. `target` must not be called
// `read`, since the macro's own variable would hide it.
#define QUORVANE_READ(target, expr)                             \
  do {                                                          \
    auto read = (expr);                                         \
    if (!read) return std::unexpected(std::move(read.error())); \
    target = std::move(*read);                                  \
  } while (false)

}  // namespace

std::expected<DuoReply, Error> DecodeDuoReply(std::string_view body) {
  Json json;
  try {
    json = Json::parse(body);
  } catch (const Json::exception& e) {
    // An empty body ends here as well, since it is not JSON.
    return std::unexpected(Error::WithValue(e.what(), Unanswered{}));
  }
  DuoReply reply;
  if (json.is_null()) return reply;
  if (!json.is_object()) {
    return std::unexpected(
        Error(fmt::format("json: cannot read {} value into the reply object", json.type_name())));
  }

  // Reused for each text below; a missing member resets it to empty, so no value leaks from one
  // member into the next.
  std::optional<std::string> text;
  QUORVANE_READ(text, Text(json, "Stat"));
  reply.stat = text.value_or("");
  QUORVANE_READ(reply.code, Integer<std::int32_t>(json, "Code", "int32"));
  QUORVANE_READ(reply.message, Text(json, "Message"));
  QUORVANE_READ(reply.message_detail, Text(json, "Message_Detail"));

  const Json* response = Member(json, "Response");
  // Without a Response the reply keeps its code and messages, and the remaining fields stay empty.
  if (response == nullptr) return reply;
  if (!response->is_object()) return std::unexpected(TypeError("Response", *response, "object"));
  QUORVANE_READ(reply.time, Integer<std::int64_t>(*response, "Time", "int64"));
  struct {
    std::string_view name;
    std::string* field;
  } const texts[] = {{"Result", &reply.result},
                     {"Status", &reply.status},
                     {"Status_Msg", &reply.status_msg},
                     {"Trusted_Device_Token", &reply.trusted_device_token},
                     {"Txid", &reply.txid}};
  for (const auto& t : texts) {
    QUORVANE_READ(text, Text(*response, t.name));
    *t.field = text.value_or("");
  }
  if (const Json* devices = Member(*response, "Devices")) {
    if (!devices->is_array()) return std::unexpected(TypeError("Devices", *devices, "array"));
    for (const Json& entry : *devices) {
      // A null entry is an error, unlike a null member, which counts as missing. The same holds
      // for capabilities.
      if (!entry.is_object()) return std::unexpected(TypeError("Devices", entry, "object"));
      DuoDevice device;
      QUORVANE_READ(text, Text(entry, "Device"));
      // An entry without an ID is kept, with an empty one.
      device.device = text.value_or("");
      if (const Json* capabilities = Member(entry, "Capabilities")) {
        if (!capabilities->is_array()) {
          return std::unexpected(TypeError("Capabilities", *capabilities, "array"));
        }
        for (const Json& capability : *capabilities) {
          if (!capability.is_string()) {
            return std::unexpected(TypeError("Capabilities", capability, "string"));
          }
          device.capabilities.push_back(capability.get<std::string>());
        }
      }
      reply.devices.push_back(std::move(device));
    }
  }
  return reply;
}

#undef QUORVANE_READ

}  // namespace quorvane::duo
