/*
 * Reads and writes BER elements (tag, length, contents) over byte strings. On the way in,
 * ParseHeader decodes identifier and length octets for both FrameLength, which finds where a
 * buffered message ends, and BerReader, which steps through elements as views into the caller's
 * buffer. Constructed elements are entered through a child reader one level deeper, and that depth
 * limit also bounds the recursion of ValidateBer. On the way out, BerWriter appends encoded
 * elements to one growing string, and WrapTail puts a header in front of what was written earlier.
 */
#include "ldap/ber.h"

#include <fmt/format.h>

#include <array>
#include <optional>

namespace quorvane::ldap {
namespace {

struct Header {
  BerTag tag;
  // Counts identifier and length octets together, so the contents begin at this offset from the
  // element's start.
  std::size_t header_size;
  std::size_t length;
};

// The result converts to an expected of whatever value type the calling function returns.
std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }

// The identifier and length octets at the front of `data`; nullopt when `data` ends inside
// them. Tag numbers above 2^28 and lengths above kMaxBerLength are refused outright, so that
// no later arithmetic can overflow.
std::expected<std::optional<Header>, Error> ParseHeader(std::string_view data) {
  std::size_t pos = 0;
  auto octet = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  // Running out of octets is kept apart from an error: FrameLength answers it by waiting for more
  // data, while Next treats it as a failure.
  if (data.empty()) return std::nullopt;
  Header h;
  unsigned char first = octet(pos++);
  // The class bits stay in their place in the octet instead of being shifted down; EncodeHeader
  // relies on this when it ORs the class back in.
  h.tag.cls = static_cast<BerClass>(first & 0xC0);
  h.tag.constructed = (first & 0x20) != 0;
  h.tag.number = first & 0x1F;
  if (h.tag.number == 0x1F) {
    // X.690 8.1.2.4: base 128, most significant group first, no leading zero group.
    std::uint32_t number = 0;
    for (int groups = 0;; ++groups) {
      if (pos == data.size()) return std::nullopt;
      unsigned char b = octet(pos++);
      if (groups == 0 && b == 0x80) return Fail("tag number not in minimal form");
      // Four groups of 7 bits give 28 bits; a fifth octet is refused before it is added.
      if (groups == 4) return Fail("tag number too large");
      number = (number << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
    // Numbers up to 30 belong in the first octet: 1F 1E is refused, 1F 1F is 31.
    if (number < 0x1F) return Fail("tag number not in minimal form");
    h.tag.number = number;
  }
  if (pos == data.size()) return std::nullopt;
  unsigned char len = octet(pos++);
  if (len < 0x80) {
    h.length = len;
  } else if (len == 0x80) {
    return Fail("indefinite length is not allowed");
  } else if (len == 0xFF) {
    return Fail("reserved length octet 0xff");
  } else {
    // A sender may use more length octets than needed (X.690 8.1.3.5 note 2); leading zero
    // octets are accepted.
    std::size_t count = len & 0x7F;
    h.length = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (pos == data.size()) return std::nullopt;
      h.length = (h.length << 8) | octet(pos++);
      // Checked after every octet, so the shift above cannot push high bits out even when the
      // count is large. For 82 01 00 the length goes 1, then 256.
      if (h.length > kMaxBerLength) {
        return Fail(fmt::format("length exceeds the limit of {} octets", kMaxBerLength));
      }
    }
  }
  h.header_size = pos;
  return h;
}

// The next element, which must carry `tag`.
std::expected<BerElement, Error> NextWithTag(BerReader& reader, BerTag tag) {
  if (reader.AtEnd()) {
    return Fail(fmt::format("expected {}, found end of contents", BerTagName(tag)));
  }
  // Reads on a copy and moves the caller's reader only on a match, so after an unexpected tag the
  // same element can still be read as something else.
  BerReader ahead = reader;
  auto element = ahead.Next();
  if (!element) return std::unexpected(element.error());
  if (element->tag != tag) {
    return Fail(fmt::format("expected {}, found {}", BerTagName(tag), BerTagName(element->tag)));
  }
  reader = ahead;
  return element;
}

}  // namespace

std::string BerTagName(const BerTag& tag) {
  if (tag.cls == BerClass::kUniversal) {
    std::string_view name;
    switch (tag.number) {
      case 1:
        name = "BOOLEAN";
        break;
      case 2:
        name = "INTEGER";
        break;
      case 3:
        name = "BIT STRING";
        break;
      case 4:
        name = "OCTET STRING";
        break;
      case 5:
        name = "NULL";
        break;
      case 6:
        name = "OBJECT IDENTIFIER";
        break;
      case 10:
        name = "ENUMERATED";
        break;
      case 12:
        name = "UTF8String";
        break;
      case 16:
        name = "SEQUENCE";
        break;
      case 17:
        name = "SET";
        break;
    }
    std::string text = name.empty() ? fmt::format("[UNIVERSAL {}]", tag.number) : std::string(name);
    // The form is named only when it is unusual for the type: a constructed 16 is plain
    // "SEQUENCE", a constructed 4 is "OCTET STRING constructed".
    bool usually_constructed = tag.number == 16 || tag.number == 17;
    if (tag.constructed != usually_constructed) {
      text += tag.constructed ? " constructed" : " primitive";
    }
    return text;
  }
  // The remaining class, context-specific, gets no prefix, as in "[0] constructed".
  std::string_view cls = tag.cls == BerClass::kApplication ? "APPLICATION "
                         : tag.cls == BerClass::kPrivate   ? "PRIVATE "
                                                           : "";
  return fmt::format("[{}{}] {}", cls, tag.number, tag.constructed ? "constructed" : "primitive");
}

// Uses the fewest octets: 5 becomes 05, and 300 (0x012C) becomes 82 01 2C. Zero takes the short
// form, so the loop always yields at least one octet.
std::string EncodeBerLength(std::size_t length) {
  if (length < 0x80) return std::string(1, static_cast<char>(length));
  std::string octets;
  for (std::size_t rest = length; rest != 0; rest >>= 8) {
    octets.insert(octets.begin(), static_cast<char>(rest & 0xFF));
  }
  return static_cast<char>(0x80 | octets.size()) + octets;
}

namespace {

// The identifier and length octets of an element of `tag` with `length` octets of contents.
std::string EncodeHeader(BerTag tag, std::size_t length) {
  std::string header;
  unsigned char first = static_cast<unsigned char>(tag.cls) | (tag.constructed ? 0x20 : 0x00);
  if (tag.number < 0x1F) {
    header += static_cast<char>(first | tag.number);
  } else {
    header += static_cast<char>(first | 0x1F);
    std::string groups;
    for (std::uint32_t rest = tag.number; rest != 0; rest >>= 7) {
      // Groups are made from the low end and prepended, so the first one made is the last one sent
      // and alone lacks the continuation bit. Number 201 gives 49, then 81 in front: 81 49.
      groups.insert(groups.begin(), static_cast<char>((rest & 0x7F) | (groups.empty() ? 0 : 0x80)));
    }
    header += groups;
  }
  header += EncodeBerLength(length);
  return header;
}

}  // namespace

BerWriter& BerWriter::Element(BerTag tag, std::string_view contents) {
  bytes_ += EncodeHeader(tag, contents.size());
  bytes_ += contents;
  return *this;
}

// Write the contents first, then wrap them: with 02 01 05 written from `start` on, a SEQUENCE tag
// gives 30 03 02 01 05. `start` must not lie past the end, as the size is an unsigned difference.
// Offsets saved before `start` stay valid; those after it shift by the header's size, so wrap
// inner elements before outer ones.
BerWriter& BerWriter::WrapTail(BerTag tag, std::size_t start) {
  bytes_.insert(start, EncodeHeader(tag, bytes_.size() - start));
  return *this;
}

BerWriter& BerWriter::Integer(std::int64_t value, BerTag tag) {
  std::array<char, 8> octets;
  for (int i = 7; i >= 0; --i, value >>= 8) octets[i] = static_cast<char>(value & 0xFF);
  // Two's complement in the fewest octets: drop a leading octet that only repeats the sign.
  std::size_t skip = 0;
  // Stopping at 7 keeps one octet for zero. 128 stays 00 80, because 80 alone would read as -128.
  while (skip < 7) {
    auto lead = static_cast<unsigned char>(octets[skip]);
    bool next_negative = (static_cast<unsigned char>(octets[skip + 1]) & 0x80) != 0;
    if (!((lead == 0x00 && !next_negative) || (lead == 0xFF && next_negative))) break;
    ++skip;
  }
  return Element(tag, std::string_view(octets.data() + skip, 8 - skip));
}

BerWriter& BerWriter::Boolean(bool value, BerTag tag) {
  // The explicit size is needed for false: a view built from the literal alone would stop at the
  // NUL and be empty.
  return Element(tag, value ? std::string_view("\xFF", 1) : std::string_view("\x00", 1));
}

BerWriter& BerWriter::OctetString(std::string_view value, BerTag tag) {
  return Element(tag, value);
}

// Adds no header, so `tlvs` must already be complete encoded elements.
BerWriter& BerWriter::Raw(std::string_view tlvs) {
  bytes_ += tlvs;
  return *this;
}

std::expected<BerElement, Error> BerReader::Next() {
  if (data_.empty()) return Fail("no element where one was expected");
  auto header = ParseHeader(data_);
  if (!header) return std::unexpected(header.error());
  if (!*header) return Fail("element header cut short");
  const Header& h = **header;
  // Cannot wrap, since ParseHeader counts only octets it has read. For 04 05 41 42 two are left,
  // fewer than the five announced.
  std::size_t left = data_.size() - h.header_size;
  if (h.length > left) {
    return Fail(fmt::format("length {} runs past the end of the data ({} left)", h.length, left));
  }
  BerElement element{h.tag, data_.substr(h.header_size, h.length)};
  // The reader advances only here, so a failed call leaves it where it was.
  data_.remove_prefix(h.header_size + h.length);
  return element;
}

// Decodes the whole element on a copy, so it also fails when the contents are cut short.
std::expected<BerTag, Error> BerReader::PeekTag() const {
  BerReader copy = *this;
  auto element = copy.Next();
  if (!element) return std::unexpected(element.error());
  return element->tag;
}

std::expected<std::int64_t, Error> BerReader::ReadInteger(BerTag tag) {
  auto element = NextWithTag(*this, tag);
  if (!element) return std::unexpected(element.error());
  // The reader has already passed the element here, so a bad value, unlike a wrong tag, cannot be
  // read again.
  return DecodeBerInteger(element->contents);
}

std::expected<bool, Error> BerReader::ReadBoolean(BerTag tag) {
  auto element = NextWithTag(*this, tag);
  if (!element) return std::unexpected(element.error());
  return DecodeBerBoolean(element->contents);
}

std::expected<std::string_view, Error> BerReader::ReadOctetString(BerTag tag) {
  auto element = NextWithTag(*this, tag);
  if (!element) return std::unexpected(element.error());
  return element->contents;
}

// This reader moves past the whole element at once; the returned one walks the contents
// independently.
std::expected<BerReader, Error> BerReader::ReadConstructed(BerTag tag) {
  auto element = NextWithTag(*this, tag);
  if (!element) return std::unexpected(element.error());
  return Enter(*element);
}

// Takes only the depth from this reader and does not move it.
std::expected<BerReader, Error> BerReader::Enter(const BerElement& element) const {
  if (!element.tag.constructed) {
    return Fail(fmt::format("{} has no elements inside", BerTagName(element.tag)));
  }
  if (depth_ + 1 > kMaxBerDepth) {
    return Fail(fmt::format("elements nested deeper than {} levels", kMaxBerDepth));
  }
  return BerReader(element.contents, depth_ + 1);
}

std::expected<std::int64_t, Error> DecodeBerInteger(std::string_view contents) {
  if (contents.empty()) return Fail("integer without contents octets");
  if (contents.size() > 8) {
    return Fail(fmt::format("integer of {} octets exceeds 64 bits", contents.size()));
  }
  auto octet = [&](std::size_t i) { return static_cast<unsigned char>(contents[i]); };
  // X.690 8.3.2: the first nine bits are never all zeros or all ones.
  if (contents.size() > 1 && ((octet(0) == 0x00 && (octet(1) & 0x80) == 0) ||
                              (octet(0) == 0xFF && (octet(1) & 0x80) != 0))) {
    return Fail("integer not in minimal form");
  }
  // Starting from all ones extends the sign of a short negative value: FF 7F becomes -129.
  std::uint64_t bits = (octet(0) & 0x80) != 0 ? ~std::uint64_t{0} : 0;
  for (std::size_t i = 0; i < contents.size(); ++i) bits = (bits << 8) | octet(i);
  return static_cast<std::int64_t>(bits);
}

std::expected<bool, Error> DecodeBerBoolean(std::string_view contents) {
  if (contents.size() != 1) {
    return Fail(fmt::format("boolean of {} octets, not 1", contents.size()));
  }
  // Any nonzero octet counts as true, though the writer produces only FF.
  return contents[0] != 0;
}

// Zero means more data is needed; an error means that more data will not help. With 30 03 02 01
// buffered the total is 5, so the answer is 0 until a fifth octet arrives. Octets beyond the total
// are left for the next message.
std::expected<std::size_t, Error> FrameLength(std::string_view buffered) {
  if (buffered.empty()) return 0;
  if (static_cast<unsigned char>(buffered[0]) != 0x30) {
    return Fail(fmt::format("message does not begin with a SEQUENCE (first octet 0x{:02x})",
                            static_cast<unsigned char>(buffered[0])));
  }
  auto header = ParseHeader(buffered);
  if (!header) return std::unexpected(header.error());
  if (!*header) return 0;
  std::size_t total = (*header)->header_size + (*header)->length;
  return buffered.size() >= total ? total : 0;
}

namespace {

// Walks siblings in a loop and recurses only into constructed elements; Enter's depth check ends
// the recursion. Contents of primitive elements are not decoded.
std::expected<void, Error> ValidateContents(BerReader reader) {
  while (!reader.AtEnd()) {
    auto element = reader.Next();
    if (!element) return std::unexpected(element.error());
    if (!element->tag.constructed) continue;
    auto inner = reader.Enter(*element);
    if (!inner) return std::unexpected(inner.error());
    auto valid = ValidateContents(*inner);
    if (!valid) return valid;
  }
  return {};
}

}  // namespace

std::expected<void, Error> ValidateBer(std::string_view tlv) {
  BerReader reader(tlv);
  auto element = reader.Next();
  if (!element) return std::unexpected(element.error());
  // Exactly one element is accepted; empty input has already failed in Next.
  if (!reader.AtEnd()) {
    return Fail("trailing octets after the element");
  }
  if (!element->tag.constructed) return {};
  auto inner = reader.Enter(*element);
  if (!inner) return std::unexpected(inner.error());
  return ValidateContents(*inner);
}

}  // namespace quorvane::ldap
