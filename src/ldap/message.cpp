/*
 * Requests are built by the Encode functions, which each pass their fields to LdapMessage to be
 * wrapped in the common envelope of message ID and op. In the other direction DecodeMessage checks
 * the octets, reads the ID and op, and lets the Read helpers fill the fields of Message that suit
 * the op. The helpers share BerReader positions: one that takes the reader by reference leaves it
 * where the next must start, one that takes it by value does not move the caller's. CheckResult
 * turns a decoded message into success or an LDAP error. DumpMessage is separate and walks any BER
 * elements without building a Message.
 */
#include "ldap/message.h"

#include <fmt/format.h>

#include <utility>

#include "base/quote.h"
#include "ldap/ber.h"
#include "ldap/result.h"

namespace quorvane::ldap {
namespace {

// The second argument is the constructed bit, which is part of a tag's identity here: a primitive
// element numbered [3] does not match kReferralTag. Context numbers only mean something inside
// their parent, so [0] is the simple password in a bind, the request name in an extended request
// and the controls in the envelope.
constexpr BerTag kBindRequestTag = ApplicationTag(0, true);
constexpr BerTag kSearchRequestTag = ApplicationTag(3, true);
constexpr BerTag kSimpleAuthTag = ContextTag(0, false);
constexpr BerTag kReferralTag = ContextTag(3, true);
constexpr BerTag kResponseNameTag = ContextTag(10, false);
constexpr BerTag kResponseValueTag = ContextTag(11, false);
constexpr BerTag kExtendedRequestTag = ApplicationTag(23, true);
constexpr BerTag kRequestNameTag = ContextTag(0, false);
constexpr BerTag kControlsTag = ContextTag(0, true);

constexpr std::int64_t kLdapVersion = 3;
constexpr std::int64_t kNeverDerefAliases = 0;

// `size_hint`: the octets of the op's strings; the framing around them takes a few dozen.
std::string LdapMessage(std::int32_t id, BerTag op_tag, std::size_t size_hint, auto&& op_body) {
  BerWriter w;
  // The hint only sizes the buffer ahead of writing; the encoded lengths come from what the
  // callbacks write.
  w.Reserve(size_hint + 48);
  w.Constructed(kBerSequence, [&](BerWriter& message) {
    message.Integer(id);
    // `op_body` writes the op's contents alone; the op's tag and length are added around them
    // here.
    message.Constructed(op_tag, op_body);
  });
  return std::move(w).Bytes();
}

// LDAPResult (RFC 4511 section 4.1.9) at the front of an op's contents, which `body` is left
// after. Like other clients we take an INTEGER for the ENUMERATED resultCode; a code outside
// 16 bits is no result at all.
std::optional<LdapResult> ReadResult(BerReader& body) {
  LdapResult result;
  auto tag = body.PeekTag();
  // The tag is peeked first because ReadInteger must be told which of the two accepted tags to
  // expect.
  if (!tag || (*tag != kBerEnumerated && *tag != kBerInteger)) return std::nullopt;
  auto code = body.ReadInteger(*tag);
  // This range check makes the narrowing below lossless: 49 passes, while -1 and 65536 leave the
  // message without a result.
  if (!code || *code < 0 || *code > 0xFFFF) return std::nullopt;
  result.code = static_cast<std::uint16_t>(*code);
  auto matched_dn = body.ReadOctetString();
  if (!matched_dn) return std::nullopt;
  auto diagnostic = body.ReadOctetString();
  if (!diagnostic) return std::nullopt;
  result.matched_dn = *matched_dn;
  result.diagnostic = *diagnostic;
  // The referral is optional, so the reader advances only when its tag is next. Otherwise the
  // element stays unread for the caller, as a responseName does in an extended response.
  if (!body.AtEnd() && body.PeekTag() == kReferralTag) {
    auto referral = body.ReadConstructed(kReferralTag);
    // A referral that is present but malformed voids the whole result, including the code already
    // read.
    if (!referral) return std::nullopt;
    while (!referral->AtEnd()) {
      auto url = referral->ReadOctetString();
      if (!url) return std::nullopt;
      result.referrals.emplace_back(*url);
    }
  }
  return result;
}

// ExtendedResponse (section 4.12): the optional responseName right after the result.
std::optional<std::string> ReadResponseName(BerReader& after_result) {
  // When another tag is next, nothing is consumed, so a response with a value but no name still
  // has its value read by ReadResponseValue.
  if (after_result.AtEnd() || after_result.PeekTag() != kResponseNameTag) return std::nullopt;
  auto name = after_result.ReadOctetString(kResponseNameTag);
  if (!name) return std::nullopt;
  return std::string(*name);
}

// ExtendedResponse (section 4.12): the optional responseValue after the responseName.
std::optional<std::string> ReadResponseValue(BerReader& after_name) {
  // Looks only at the next element, so it must run after ReadResponseName has taken any name.
  if (after_name.AtEnd() || after_name.PeekTag() != kResponseValueTag) return std::nullopt;
  auto value = after_name.ReadOctetString(kResponseValueTag);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// PartialAttributeList (section 4.5.2): SEQUENCE OF SEQUENCE {type, SET OF value}; nothing
// when it is not well formed.
std::optional<std::vector<EntryAttribute>> ReadEntryAttributes(BerReader list) {
  // One malformed attribute or value discards the whole list, including attributes already
  // decoded. An empty list is well formed and gives an empty vector.
  std::vector<EntryAttribute> attributes;
  while (!list.AtEnd()) {
    auto attribute = list.ReadConstructed(kBerSequence);
    if (!attribute) return std::nullopt;
    auto type = attribute->ReadOctetString();
    if (!type) return std::nullopt;
    auto values = attribute->ReadConstructed(kBerSet);
    if (!values) return std::nullopt;
    // An attribute with an empty SET is kept, with its type and no values.
    EntryAttribute decoded{std::string(*type), {}};
    while (!values->AtEnd()) {
      auto value = values->ReadOctetString();
      if (!value) return std::nullopt;
      decoded.values.emplace_back(*value);
    }
    attributes.push_back(std::move(decoded));
  }
  return attributes;
}

// SearchResultEntry (section 4.5.2): objectName and the attribute list, into `message`; the
// name only when the list is there, the attributes only when it is also well formed.
void ReadEntry(BerReader body, Message& message) {
  auto dn = body.ReadOctetString();
  if (!dn) return;
  auto list = body.ReadConstructed(kBerSequence);
  if (!list) return;
  message.entry_dn = std::string(*dn);
  // A malformed list leaves the same empty vector as an entry without attributes; `entry_dn` is
  // set in both cases.
  message.entry_attributes = ReadEntryAttributes(*list).value_or(std::vector<EntryAttribute>());
}

// SearchResultReference (section 4.5.3): SEQUENCE SIZE (1..MAX) OF URI.
std::optional<std::vector<std::string>> ReadReferenceUrls(BerReader body) {
  std::vector<std::string> urls;
  while (!body.AtEnd()) {
    auto url = body.ReadOctetString();
    if (!url) return std::nullopt;
    urls.emplace_back(*url);
  }
  // An empty reference breaks the minimum of one URL, so it is reported as absent and not as an
  // empty vector.
  if (urls.empty()) return std::nullopt;
  return urls;
}

// Control (section 4.1.11); the texts for a wrong number of parts are those other LDAP
// clients give, so that a log reads the same.
std::expected<Control, Error> ReadControl(const BerReader& controls, const BerElement& element) {
  std::vector<BerElement> parts;
  // A primitive element has no children to read, so it falls through with no parts and gets the
  // "at least one child" error.
  if (element.tag.constructed) {
    auto inner = controls.Enter(element);
    if (!inner) return std::unexpected(inner.error());
    // Reading stops once a fourth part is in, which is enough to reject the control: one with ten
    // children is refused after four.
    while (!inner->AtEnd() && parts.size() <= 3) {
      auto part = inner->Next();
      if (!part) return std::unexpected(part.error());
      parts.push_back(*part);
    }
  }
  if (parts.empty())
    return std::unexpected(Error("at least one child is required for control type"));
  if (parts.size() > 3)
    return std::unexpected(Error("more than 3 children is invalid for controls"));
  Control control;
  if (parts[0].tag != kBerOctetString) {
    return std::unexpected(Error("control type is not an OCTET STRING"));
  }
  control.type = parts[0].contents;
  // Index of the first part not yet used. For {type, BOOLEAN} it moves to 2 and no value is read;
  // for {type, OCTET STRING} it stays 1 and that part becomes the value.
  std::size_t next = 1;
  // With two parts the second is the criticality when it is a BOOLEAN, else the value.
  if (next < parts.size() && (parts.size() == 3 || parts[next].tag == kBerBoolean)) {
    // Reached only with three parts, since with two the condition above already found a BOOLEAN.
    if (parts[next].tag != kBerBoolean) {
      return std::unexpected(Error("control criticality is not a BOOLEAN"));
    }
    auto critical = DecodeBerBoolean(parts[next].contents);
    if (!critical) return std::unexpected(critical.error());
    control.criticality = *critical;
    ++next;
  }
  if (next < parts.size()) {
    if (parts[next].tag != kBerOctetString) {
      return std::unexpected(Error("control value is not an OCTET STRING"));
    }
    control.value = std::string(parts[next].contents);
  }
  return control;
}

// A bad control does not fail the message: the error is stored beside the controls decoded before
// it, and the ones after it are not read.
void ReadControls(BerReader controls, Message& message) {
  while (!controls.AtEnd()) {
    auto element = controls.Next();
    std::expected<Control, Error> control =
        element ? ReadControl(controls, *element) : std::unexpected(element.error());
    if (!control) {
      message.control_error = Errorf("failed to decode child control: {}", control.error().Text());
      return;
    }
    message.controls.push_back(std::move(*control));
  }
}

}  // namespace

// DecodeMessage casts any application tag number to Op, so values without an enumerator do arrive
// here, 18 for example; they match no case and get the empty name. With no default label,
// compilers can warn when a new enumerator lacks a case.
std::string_view OpName(Op op) {
  switch (op) {
    case Op::kBindRequest:
      return "BindRequest";
    case Op::kBindResponse:
      return "BindResponse";
    case Op::kUnbindRequest:
      return "UnbindRequest";
    case Op::kSearchRequest:
      return "SearchRequest";
    case Op::kSearchResultEntry:
      return "SearchResultEntry";
    case Op::kSearchResultDone:
      return "SearchResultDone";
    case Op::kModifyRequest:
      return "ModifyRequest";
    case Op::kModifyResponse:
      return "ModifyResponse";
    case Op::kAddRequest:
      return "AddRequest";
    case Op::kAddResponse:
      return "AddResponse";
    case Op::kDelRequest:
      return "DelRequest";
    case Op::kDelResponse:
      return "DelResponse";
    case Op::kModifyDnRequest:
      return "ModifyDNRequest";
    case Op::kModifyDnResponse:
      return "ModifyDNResponse";
    case Op::kCompareRequest:
      return "CompareRequest";
    case Op::kCompareResponse:
      return "CompareResponse";
    case Op::kAbandonRequest:
      return "AbandonRequest";
    case Op::kSearchResultReference:
      return "SearchResultReference";
    case Op::kExtendedRequest:
      return "ExtendedRequest";
    case Op::kExtendedResponse:
      return "ExtendedResponse";
    case Op::kIntermediateResponse:
      return "IntermediateResponse";
  }
  return "";
}

// The three fields are told apart by position, version then name then authentication.
// Dumper::Contents relies on the same order to find the authentication.
std::string EncodeBindRequest(std::int32_t id, std::string_view name, std::string_view password) {
  return LdapMessage(id, kBindRequestTag, name.size() + password.size(), [&](BerWriter& bind) {
    bind.Integer(kLdapVersion);
    bind.OctetString(name);
    bind.OctetString(password, kSimpleAuthTag);
  });
}

// The fields before the attribute list carry no tags that name them, so the server knows them by
// order alone and the calls must keep it.
std::string EncodeSearchRequest(std::int32_t id, std::string_view base_dn,
                                const std::string& compiled_filter, Scope scope,
                                const std::vector<std::string>& attributes) {
  return LdapMessage(
      id, kSearchRequestTag, base_dn.size() + compiled_filter.size(), [&](BerWriter& search) {
        search.OctetString(base_dn);
        // The enumerators of Scope hold the protocol's own numbers, so the cast is the whole
        // conversion.
        search.Enumerated(static_cast<std::int64_t>(scope));
        search.Enumerated(kNeverDerefAliases);
        // Zero in either limit means that the client asks for none; the server may still apply its
        // own.
        search.Integer(0);      // sizeLimit
        search.Integer(0);      // timeLimit
        search.Boolean(false);  // typesOnly
        // Copied in without a tag or length, so it must already be one complete encoded filter
        // element.
        search.Raw(compiled_filter);
        // None named: all user attributes.
        search.Constructed(kBerSequence, [&](BerWriter& list) {
          for (const std::string& attribute : attributes) list.OctetString(attribute);
        });
      });
}

// Writes no requestValue, so this fits only operations that need none, such as "Who am I?".
std::string EncodeExtendedRequest(std::int32_t id, std::string_view request_name) {
  return LdapMessage(id, kExtendedRequestTag, request_name.size(), [&](BerWriter& extended) {
    extended.OctetString(request_name, kRequestNameTag);
  });
}

// The strings in the returned Message are copies, so it may outlive `one_message`.
std::expected<Message, Error> DecodeMessage(std::string_view one_message) {
  if (auto valid = ValidateBer(one_message); !valid) return std::unexpected(valid.error());
  BerReader outer(one_message);
  auto envelope = outer.ReadConstructed(kBerSequence);
  if (!envelope) return std::unexpected(envelope.error());
  Message message;
  auto id = envelope->ReadInteger();
  if (!id) return std::unexpected(Errorf("message ID: {}", id.error().Text()));
  message.id = *id;
  // An envelope with an ID alone is accepted; `op` then stays absent.
  if (envelope->AtEnd()) return message;

  auto op = envelope->Next();
  if (!op) return std::unexpected(op.error());
  if (op->tag.cls == BerClass::kApplication) message.op = static_cast<Op>(op->tag.number);
  // Some ops are primitive, such as UnbindRequest and DelRequest; they keep their `op` but have no
  // elements to enter.
  if (message.op && op->tag.constructed) {
    auto body = envelope->Enter(*op);
    if (!body) return std::unexpected(body.error());
    // A copy of the reader, because ReadResult advances it even when it fails, while ReadEntry and
    // ReadReferenceUrls need `*body` still at its first element.
    BerReader after_result = *body;
    // Tried for whatever op this is. A search entry begins with an OCTET STRING, not a result
    // code, so it simply gets no result.
    message.result = ReadResult(after_result);
    if (message.result && message.op == Op::kExtendedResponse) {
      message.response_name = ReadResponseName(after_result);
      message.response_value = ReadResponseValue(after_result);
    }
    if (message.op == Op::kSearchResultEntry) ReadEntry(*body, message);
    if (message.op == Op::kSearchResultReference) message.reference_urls = ReadReferenceUrls(*body);
  }

  // An element with another tag in this place is ignored, not treated as an error.
  if (!envelope->AtEnd() && envelope->PeekTag() == kControlsTag) {
    auto controls = envelope->ReadConstructed(kControlsTag);
    if (!controls) return std::unexpected(controls.error());
    ReadControls(*controls, message);
  }
  return message;
}

// Each nonzero code becomes an error, even those that are no failure in the protocol, such as 6
// (Compare True) and 10 (Referral). A caller that expects one must look at the code in the
// ResultError.
std::expected<void, Error> CheckResult(const Message& message) {
  if (!message.result) {
    return std::unexpected(MakeResultError(kErrorNetwork, "", std::string(kInvalidPacketFormat)));
  }
  const LdapResult& result = *message.result;
  if (result.code == kResultSuccess) return {};
  return std::unexpected(MakeResultError(result.code, result.matched_dn, result.diagnostic));
}

namespace {

constexpr std::size_t kDumpValueOctets = 256;
constexpr int kDumpMaxLines = 1000;

std::string Hex(std::string_view octets) {
  std::string out;
  // Where char is signed, octets from 0x80 up are negative; the cast keeps them to two digits, so
  // 0xFF gives "ff".
  for (char c : octets) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

// At most kDumpValueOctets of `octets`, quoted as text or in hex.
std::string Shown(std::string_view octets, bool textual) {
  // The cut comes before quoting or hex, so the limit counts input octets: 256 of them in hex take
  // 512 characters, and the "..." follows.
  std::string_view head = octets.substr(0, kDumpValueOctets);
  std::string shown = textual ? Quote(head) : Hex(head);
  if (octets.size() > kDumpValueOctets) shown += "...";
  return shown;
}

std::string ShownValue(const BerTag& tag, std::string_view contents) {
  // An integer or boolean that does not decode falls through to the end, where its tag selects
  // hex.
  if (tag == kBerInteger || tag == kBerEnumerated) {
    if (auto value = DecodeBerInteger(contents)) return fmt::format("{}", *value);
  } else if (tag == kBerBoolean) {
    if (auto value = DecodeBerBoolean(contents)) return *value ? "true" : "false";
  }
  constexpr std::uint32_t kUtf8String = 12;
  // A tag outside the universal class does not tell its content's type, so such contents are shown
  // as text.
  return Shown(contents, tag.cls != BerClass::kUniversal || tag == kBerOctetString ||
                             tag.number == kUtf8String);
}

// One instance serves a whole dump: all levels of the recursion append to `out` and draw on the
// same line budget.
struct Dumper {
  std::string out;
  int lines = 0;

  void Line(int depth, std::string_view text) {
    // With 1000 lines written, the next call adds "..." and raises the count to 1001, so the mark
    // appears once and later calls write nothing. A dump of exactly 1000 lines gets no mark.
    if (lines == kDumpMaxLines) out += "...\n";
    if (lines++ >= kDumpMaxLines) return;
    out.append(2 * depth, ' ');
    out += text;
    out += '\n';
  }

  // Inside a BindRequest everything after version and name is the authentication, which a
  // dump must never show.
  void Contents(BerReader reader, int depth, bool in_bind_request) {
    // The test is `<=` so that one call past the limit still happens and writes the mark; after
    // it, the loops at all levels end.
    for (int index = 0; !reader.AtEnd() && lines <= kDumpMaxLines; ++index) {
      auto element = reader.Next();
      if (!element) {
        Line(depth, fmt::format("malformed ({}): {}", element.error().Text(),
                                Shown(reader.Rest(), false)));
        return;
      }
      std::string head =
          fmt::format("{} len={}", BerTagName(element->tag), element->contents.size());
      // Elements 0 and 1 are the version and the name. From 2 on, a decoded element gets its tag
      // name only, without the length, and a constructed one is not entered.
      if (in_bind_request && index >= 2) {
        Line(depth, BerTagName(element->tag) + ": (authentication withheld)");
        continue;
      }
      if (!element->tag.constructed) {
        Line(depth, head + ": " + ShownValue(element->tag, element->contents));
        continue;
      }
      Line(depth, head);
      auto inner = reader.Enter(*element);
      // Next has already moved past this element, so its siblings can still be dumped.
      if (!inner) {
        Line(depth + 1, fmt::format("not shown ({})", inner.error().Text()));
        continue;
      }
      // The flag is worked out afresh from this element's tag, so it covers only the direct
      // children of a BindRequest.
      Contents(*inner, depth + 1, element->tag == kBindRequestTag);
    }
  }
};

}  // namespace

std::string DumpMessage(std::string_view raw) {
  Dumper dumper;
  dumper.Contents(BerReader(raw), 0, false);
  // The move is explicit because returning a member of a local object would otherwise copy the
  // string.
  return std::move(dumper.out);
}

}  // namespace quorvane::ldap
