// LDAP messages (RFC 4511 section 4): the two requests the client sends, and the decoding of
// whatever a server sends back. Pure functions over bytes; safe to call from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::ldap {

// protocolOp choices by their [APPLICATION n] tag.
enum class Op : std::uint32_t {
  kBindRequest = 0,
  kBindResponse = 1,
  kUnbindRequest = 2,
  kSearchRequest = 3,
  kSearchResultEntry = 4,
  kSearchResultDone = 5,
  kModifyRequest = 6,
  kModifyResponse = 7,
  kAddRequest = 8,
  kAddResponse = 9,
  kDelRequest = 10,
  kDelResponse = 11,
  kModifyDnRequest = 12,
  kModifyDnResponse = 13,
  kCompareRequest = 14,
  kCompareResponse = 15,
  kAbandonRequest = 16,
  kSearchResultReference = 19,
  kExtendedRequest = 23,
  kExtendedResponse = 24,
  kIntermediateResponse = 25,
};

// The op's type name in RFC 4511 section 4 ("SearchResultDone"); "" for a tag it does not name.
std::string_view OpName(Op op);

struct LdapResult {
  std::uint16_t code = 0;
  std::string matched_dn;
  std::string diagnostic;
  std::vector<std::string> referrals;
};

struct Control {
  std::string type;
  bool criticality = false;
  std::optional<std::string> value;
};

// An attribute of a SearchResultEntry: its description and values, as sent.
struct EntryAttribute {
  std::string type;
  std::vector<std::string> values;
};

struct Message {
  std::int64_t id = 0;
  // The protocolOp's tag; absent when the message has no second element or it is not of
  // the application class. Other values than the named ones pass through.
  std::optional<Op> op;
  // Present when the op is constructed and begins with a well-formed LDAPResult (resultCode
  // 0..65535, matchedDN, diagnosticMessage, optional referral), whatever its tag.
  std::optional<LdapResult> result;
  // SearchResultEntry: the objectName, present when the entry is well formed (its attributes
  // are not decoded).
  std::optional<std::string> entry_dn;
  // Its attributes, when `entry_dn` is present and the list is well formed.
  std::vector<EntryAttribute> entry_attributes;
  // SearchResultReference: its URLs, present when it holds one or more octet strings.
  std::optional<std::vector<std::string>> reference_urls;
  // ExtendedResponse: its responseName, present when one follows a well-formed result.
  std::optional<std::string> response_name;
  // ExtendedResponse: its responseValue, present when one follows.
  std::optional<std::string> response_value;
  std::vector<Control> controls;
  // "failed to decode child control: %s" for the first control that does not decode; the
  // controls before it are in `controls`.
  std::optional<Error> control_error;
};

// LDAPMessage(id, BindRequest{version 3, name, simple password}), no controls.
std::string EncodeBindRequest(std::int32_t id, std::string_view name, std::string_view password);

enum class Scope : std::int64_t { kBaseObject = 0, kWholeSubtree = 2 };

// LDAPMessage(id, SearchRequest{base_dn, scope, neverDerefAliases, sizeLimit 0, timeLimit 0,
// typesOnly FALSE, compiled_filter (from CompileFilter), attributes: those named, or none
// (all user attributes)}).
std::string EncodeSearchRequest(std::int32_t id, std::string_view base_dn,
                                const std::string& compiled_filter,
                                Scope scope = Scope::kWholeSubtree,
                                const std::vector<std::string>& attributes = {});

// RFC 4532's "Who am I?" operation: LDAPMessage(id, ExtendedRequest{requestName}).
inline constexpr std::string_view kWhoAmIOid = "1.3.6.1.4.1.4203.1.11.3";
std::string EncodeExtendedRequest(std::int32_t id, std::string_view request_name);

// Decodes exactly one LDAPMessage TLV (as FrameLength cut it from the stream). Fails only when
// the octets are not valid BER or carry no INTEGER message ID; a message of the wrong shape
// for its op decodes, with the parts that do not fit left absent.
std::expected<Message, Error> DecodeMessage(std::string_view one_message);

// The outcome a final response reports: nothing for result code 0, the LDAP error for any
// other code, code 200 "Invalid packet format" when the message carries no well-formed result.
std::expected<void, Error> CheckResult(const Message& message);

// A readable multi-line dump of a BER packet: one line per element, indented by depth, with
// its tag, length and value. Never fails: what does not decode is shown in hex. The password
// of a BindRequest is never shown.
std::string DumpMessage(std::string_view raw);

}  // namespace quorvane::ldap
