// The subset of BER (X.690) that LDAP uses (RFC 4511 section 5.1): definite lengths only,
// tags of any class, INTEGER/ENUMERATED up to 64 bits, BOOLEAN, OCTET STRING and constructed
// elements. The writer always sends the shortest length form; the reader accepts any definite
// form, bounds-checks every step and reports each malformation as an Error, never by a crash.
// Pure functions over bytes; safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace quorvane::ldap {

enum class BerClass : std::uint8_t {
  kUniversal = 0x00,
  kApplication = 0x40,
  kContext = 0x80,
  kPrivate = 0xC0
};

struct BerTag {
  BerClass cls = BerClass::kUniversal;
  bool constructed = false;
  std::uint32_t number = 0;
  friend bool operator==(const BerTag&, const BerTag&) = default;
};

inline constexpr BerTag kBerBoolean{BerClass::kUniversal, false, 1};
inline constexpr BerTag kBerInteger{BerClass::kUniversal, false, 2};
inline constexpr BerTag kBerOctetString{BerClass::kUniversal, false, 4};
inline constexpr BerTag kBerEnumerated{BerClass::kUniversal, false, 10};
inline constexpr BerTag kBerSequence{BerClass::kUniversal, true, 16};
inline constexpr BerTag kBerSet{BerClass::kUniversal, true, 17};
constexpr BerTag ApplicationTag(std::uint32_t n, bool constructed) {
  return {BerClass::kApplication, constructed, n};
}
constexpr BerTag ContextTag(std::uint32_t n, bool constructed) {
  return {BerClass::kContext, constructed, n};
}

// No element (and so no LDAPMessage) may declare more content octets than this.
inline constexpr std::size_t kMaxBerLength = 16 * 1024 * 1024;
// Constructed elements nest at most this deep (an LDAP response needs six levels).
inline constexpr int kMaxBerDepth = 32;

// "SEQUENCE", "INTEGER", ... for universal tags ("primitive"/"constructed" added where that
// is not their usual form); "[APPLICATION 1] constructed", "[3] primitive", ... otherwise.
std::string BerTagName(const BerTag& tag);

// The length octets for `length` in the shortest definite form (X.690 8.1.3).
std::string EncodeBerLength(std::size_t length);

// Appends TLVs to a buffer. Constructed elements are built by a callback that writes their
// contents into a nested writer: w.Constructed(kBerSequence, [&](BerWriter& in) { ... }).
class BerWriter {
 public:
  BerWriter& Integer(std::int64_t value, BerTag tag = kBerInteger);
  BerWriter& Enumerated(std::int64_t value) { return Integer(value, kBerEnumerated); }
  // TRUE is sent as 0xFF (RFC 4511 section 5.1).
  BerWriter& Boolean(bool value, BerTag tag = kBerBoolean);
  BerWriter& OctetString(std::string_view value, BerTag tag = kBerOctetString);
  // Appends already encoded TLVs unchanged.
  BerWriter& Raw(std::string_view tlvs);
  // The body writes the contents straight into this writer's buffer; the header goes in
  // front of them once their length is known, so a message is built in one string.
  template <class Body>
  BerWriter& Constructed(BerTag tag, Body&& body) {
    const std::size_t start = bytes_.size();
    std::forward<Body>(body)(*this);
    return WrapTail(tag, start);
  }
  BerWriter& Element(BerTag tag, std::string_view contents);
  // Room for `size` octets, so that writing a message of about that size allocates once.
  void Reserve(std::size_t size) { bytes_.reserve(size); }

  const std::string& Bytes() const& { return bytes_; }
  std::string Bytes() && { return std::move(bytes_); }

 private:
  // Puts the header of an element of `tag` before the octets from `start` to the end.
  BerWriter& WrapTail(BerTag tag, std::size_t start);
  std::string bytes_;
};

// One decoded TLV; `contents` points into the reader's input.
struct BerElement {
  BerTag tag;
  std::string_view contents;
};

// Reads consecutive TLVs from `data`, which must outlive the reader and what it returns.
// `depth` is the nesting level of `data`; Enter() refuses to go below kMaxBerDepth.
class BerReader {
 public:
  explicit BerReader(std::string_view data, int depth = 0) : data_(data), depth_(depth) {}

  bool AtEnd() const { return data_.empty(); }
  std::size_t Remaining() const { return data_.size(); }
  std::string_view Rest() const { return data_; }

  // The next element, whatever its tag; fails when its header is malformed or its contents
  // run past the end of the input.
  std::expected<BerElement, Error> Next();
  // The next element's tag without consuming it.
  std::expected<BerTag, Error> PeekTag() const;

  // The next element, which must carry `tag`, decoded.
  std::expected<std::int64_t, Error> ReadInteger(BerTag tag = kBerInteger);
  std::expected<bool, Error> ReadBoolean(BerTag tag = kBerBoolean);
  std::expected<std::string_view, Error> ReadOctetString(BerTag tag = kBerOctetString);
  // The next element, which must be constructed with `tag`, as a reader of its contents.
  std::expected<BerReader, Error> ReadConstructed(BerTag tag);
  // A reader of the contents of `element` (constructed), one level deeper.
  std::expected<BerReader, Error> Enter(const BerElement& element) const;

 private:
  std::string_view data_;
  int depth_;
};

// Contents decoders, also used on elements read with Next(). Integers must be minimal
// two's complement of 1 to 8 octets; booleans one octet (any non-zero value is TRUE).
std::expected<std::int64_t, Error> DecodeBerInteger(std::string_view contents);
std::expected<bool, Error> DecodeBerBoolean(std::string_view contents);

// Stream framing: how many octets the first LDAPMessage in `buffered` takes once all of it is
// there; 0 while more octets are needed. Fails for octets that can never begin a valid
// message: not a SEQUENCE, indefinite or reserved length, more than kMaxBerLength octets.
std::expected<std::size_t, Error> FrameLength(std::string_view buffered);

// Checks that `tlv` is exactly one element whose constructed parts, at every depth, are
// themselves well-formed sequences of elements.
std::expected<void, Error> ValidateBer(std::string_view tlv);

}  // namespace quorvane::ldap
