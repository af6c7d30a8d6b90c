/*
 * Checks the BER encoder, decoder and message framing against fixed octets written in hex. Most
 * tests walk a table: BerWriter output is compared with the expected hex, and the same hex is fed
 * to BerReader to see the value come back. The malformed tables pin the exact error text, so
 * rewording an error in the codec breaks them. ValidateBer and FrameLength sit on the same header
 * rules, which is why several of their errors repeat those of BerReader.
 */
#include "ldap/ber.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "support/hex.h"

namespace quorvane::ldap {
namespace {

using testing::Hex;
using testing::Unhex;

// `hex` holds the length octets alone, without a tag or contents.
struct LengthCase {
  std::size_t length;
  std::string_view hex;
};

// Values sit on both sides of each change in size: 127 is the last to fit one octet, while 128
// needs 81 80, where 81 announces one length octet. 16777216 is also the largest length the reader
// accepts.
constexpr LengthCase kLengthCases[] = {
    // X.690 8.1.3 definite form; we send the fewest octets
    {0, "00"},         {1, "01"},           {127, "7f"},
    {128, "8180"},     {255, "81ff"},       {256, "820100"},
    {65535, "82ffff"}, {65536, "83010000"}, {16777216, "8401000000"},
};

TEST(BerLengthTest, EncodesShortestAndReadsBack) {
  for (const LengthCase& c : kLengthCases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(Hex(EncodeBerLength(c.length)), c.hex);
    // An OCTET STRING is built around the length under test with real contents behind it, because
    // the reader refuses a length that runs past the data. The last case therefore allocates 16
    // MiB.
    std::string tlv = Unhex("04");
    tlv += Unhex(c.hex);
    tlv.append(c.length, 'x');
    BerReader reader(tlv);
    auto element = reader.Next();
    // ASSERT rather than EXPECT: the lines below dereference the element. A failure here also ends
    // the loop, so later cases do not run.
    ASSERT_TRUE(element.has_value()) << element.error().Text();
    EXPECT_EQ(element->contents.size(), c.length);
    EXPECT_TRUE(reader.AtEnd());
  }
}

// The reader is laxer than the writer: 05, 81 05, 82 0005 and 84 00000005 all mean 5, though
// EncodeBerLength would produce only the first.
TEST(BerLengthTest, AcceptsLongFormWithLeadingZeros) {
  // Some servers always send four length octets; X.690 8.1.3.5 leaves that to the sender.
  for (std::string_view header : {"0481 05", "0482 0005", "0484 00000005"}) {
    SCOPED_TRACE(header);
    std::string tlv = Unhex(header) + "hello";
    auto element = BerReader(tlv).Next();
    ASSERT_TRUE(element.has_value()) << element.error().Text();
    EXPECT_EQ(element->contents, "hello");
  }
}

struct MalformedCase {
  std::string_view hex;
  std::string_view error;
};

// The limits are probed one step beyond: 01000001 is 16777217, one over. The nine-octet length is
// 2^64, which would wrap to 0 in 64 bits, so it must be caught as too long. In the tags, 1f80
// starts with an empty seven-bit group, 1f1e spells 30, which fits the short form, and ffffffff7f
// carries 35 one bits.
constexpr MalformedCase kMalformedHeaders[] = {
    {"", "no element where one was expected"},
    {"04", "element header cut short"},
    {"0482 01", "element header cut short"},
    {"1f", "element header cut short"},
    {"0480 0000", "indefinite length is not allowed"},
    {"04ff", "reserved length octet 0xff"},
    {"0484 01000001", "length exceeds the limit of 16777216 octets"},
    {"0489 010000000000000000", "length exceeds the limit of 16777216 octets"},
    {"0405 6162", "length 5 runs past the end of the data (2 left)"},
    {"1f80 0100", "tag number not in minimal form"},
    {"1f1e 00", "tag number not in minimal form"},
    {"1fffffffff7f 00", "tag number too large"},
};

TEST(BerReaderTest, RejectsMalformedHeaders) {
  for (const MalformedCase& c : kMalformedHeaders) {
    SCOPED_TRACE(c.hex);
    std::string octets = Unhex(c.hex);
    auto element = BerReader(octets).Next();
    ASSERT_FALSE(element.has_value());
    EXPECT_EQ(element.error().Text(), c.error);
  }
}

struct TagCase {
  BerTag tag;
  std::string_view hex;  // the element with empty contents
  std::string_view name;
};

// Tag numbers from 31 up take the long form: the low five bits of the first octet are all ones and
// the number follows in groups of seven bits. 200 is 1 * 128 + 72, hence 81 48 after 9f. In the
// names, a universal type mentions its form only when that is not the usual one, as in "SEQUENCE
// primitive"; the other classes here state it in each case.
constexpr TagCase kTagCases[] = {
    {kBerSequence, "3000", "SEQUENCE"},
    {kBerOctetString, "0400", "OCTET STRING"},
    {{BerClass::kUniversal, false, 16}, "1000", "SEQUENCE primitive"},
    {{BerClass::kUniversal, true, 4}, "2400", "OCTET STRING constructed"},
    {{BerClass::kUniversal, false, 9}, "0900", "[UNIVERSAL 9]"},
    {ApplicationTag(1, true), "6100", "[APPLICATION 1] constructed"},
    {ApplicationTag(2, false), "4200", "[APPLICATION 2] primitive"},
    {ContextTag(0, false), "8000", "[0] primitive"},
    {ContextTag(31, true), "bf1f00", "[31] constructed"},
    {ContextTag(200, false), "9f814800", "[200] primitive"},
    {{BerClass::kPrivate, false, 5}, "c500", "[PRIVATE 5] primitive"},
};

TEST(BerTagTest, WritesReadsAndNamesTags) {
  for (const TagCase& c : kTagCases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(Hex(BerWriter().Element(c.tag, "").Bytes()), c.hex);
    std::string octets = Unhex(c.hex);
    auto element = BerReader(octets).Next();
    ASSERT_TRUE(element.has_value()) << element.error().Text();
    EXPECT_EQ(element->tag, c.tag);
    EXPECT_EQ(BerTagName(c.tag), c.name);
  }
}

struct IntegerCase {
  std::int64_t value;
  std::string_view hex;  // the whole INTEGER
};

// The top bit of the first octet is the sign, so 128 needs a leading 00 (80 alone is -128) and
// -129 needs two octets, ff7f. The ends of the 64-bit range take eight octets.
constexpr IntegerCase kIntegerCases[] = {
    {0, "020100"},
    {1, "020101"},
    {127, "02017f"},
    {128, "02020080"},
    {255, "020200ff"},
    {256, "02020100"},
    {-1, "0201ff"},
    {-128, "020180"},
    {-129, "0202ff7f"},
    {2147483647, "02047fffffff"},
    {std::numeric_limits<std::int64_t>::max(), "02087fffffffffffffff"},
    {std::numeric_limits<std::int64_t>::min(), "02088000000000000000"},
};

TEST(BerIntegerTest, EncodesMinimalTwosComplementAndReadsBack) {
  for (const IntegerCase& c : kIntegerCases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(Hex(BerWriter().Integer(c.value).Bytes()), c.hex);
    std::string octets = Unhex(c.hex);
    BerReader reader(octets);
    auto value = reader.ReadInteger();
    ASSERT_TRUE(value.has_value()) << value.error().Text();
    EXPECT_EQ(*value, c.value);
    EXPECT_TRUE(reader.AtEnd());
  }
}

// An integer is not minimal when its first nine bits are equal: 0001 is just 01, and ff80 is just
// 80 (-128). A wrong tag is reported by name, and an empty input says what was expected, unlike
// Next(). A bad header keeps the header error's own text.
constexpr MalformedCase kMalformedValues[] = {
    {"0200", "integer without contents octets"},
    {"02020001", "integer not in minimal form"},
    {"0202ff80", "integer not in minimal form"},
    {"0209010203040506070809", "integer of 9 octets exceeds 64 bits"},
    {"0401 00", "expected INTEGER, found OCTET STRING"},
    {"0a0100", "expected INTEGER, found ENUMERATED"},
    {"", "expected INTEGER, found end of contents"},
    {"0205 00", "length 5 runs past the end of the data (1 left)"},
};

TEST(BerIntegerTest, RejectsMalformedIntegers) {
  for (const MalformedCase& c : kMalformedValues) {
    SCOPED_TRACE(c.hex);
    std::string octets = Unhex(c.hex);
    auto value = BerReader(octets).ReadInteger();
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().Text(), c.error);
  }
}

// Writing is strict and reading lenient: true goes out as ff, but 01 is read as true as well.
TEST(BerBooleanTest, SendsFfForTrueAndReadsAnyNonZeroOctet) {
  EXPECT_EQ(Hex(BerWriter().Boolean(true).Boolean(false).Bytes()), "0101ff010100");
  struct {
    std::string_view hex;
    bool value;
  } accepted[] = {{"0101ff", true}, {"010101", true}, {"010100", false}};
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.hex);
    std::string octets = Unhex(c.hex);
    auto value = BerReader(octets).ReadBoolean();
    ASSERT_TRUE(value.has_value()) << value.error().Text();
    EXPECT_EQ(*value, c.value);
  }
  // The one-octet rule holds even for ffff, whose octets would each mean true.
  for (const MalformedCase& c : {MalformedCase{"0100", "boolean of 0 octets, not 1"},
                                 MalformedCase{"0102ffff", "boolean of 2 octets, not 1"}}) {
    SCOPED_TRACE(c.hex);
    std::string octets = Unhex(c.hex);
    auto value = BerReader(octets).ReadBoolean();
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().Text(), c.error);
  }
}

// An outer length depends on the encoded size of what is inside. The text takes 3 + 200 octets (04
// 81 c8 and the contents) and the empty [3] takes two, so the SEQUENCE holds 205, which is cd and
// itself needs the long form.
TEST(BerWriterTest, NestsConstructedElementsWithLongLengths) {
  std::string long_text(200, 'a');
  std::string bytes = BerWriter()
                          .Constructed(kBerSequence,
                                       [&](BerWriter& w) {
                                         w.OctetString(long_text);
                                         w.Constructed(ContextTag(3, true), [](BerWriter&) {});
                                       })
                          .Bytes();
  EXPECT_EQ(Hex(bytes),
            "3081cd"
            "0481c8" +
                Hex(long_text) + "a300");

  BerReader reader(bytes);
  // ReadConstructed gives a reader confined to the element's contents; the two AtEnd checks at the
  // bottom show that nothing was left over at either level.
  auto sequence = reader.ReadConstructed(kBerSequence);
  ASSERT_TRUE(sequence.has_value()) << sequence.error().Text();
  auto text = sequence->ReadOctetString();
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text, long_text);
  auto tagged = sequence->ReadConstructed(ContextTag(3, true));
  ASSERT_TRUE(tagged.has_value()) << tagged.error().Text();
  EXPECT_TRUE(tagged->AtEnd());
  EXPECT_TRUE(sequence->AtEnd());
}

// Gives `levels` SEQUENCEs inside one another, the innermost empty: Nested(3) is 3004 3002 3000.
// Each level adds two octets.
std::string Nested(int levels) {
  std::string tlv = Unhex("3000");
  for (int i = 1; i < levels; ++i) {
    std::string outer = Unhex("30");
    // A single short-form length octet, correct only while the inner part is at most 127 octets,
    // that is up to 64 levels. The deepest use below is 33.
    outer += static_cast<char>(tlv.size());
    tlv = outer + tlv;
  }
  return tlv;
}

// Unlike Next(), which stops at one header, ValidateBer descends into constructed elements, so the
// first two cases fail inside an outer SEQUENCE that is itself well formed. The input must be
// exactly one element, and 32 levels pass where 33 fail.
TEST(ValidateBerTest, ChecksEveryLevelAndBoundsTheDepth) {
  struct {
    std::string octets;
    std::string_view error;  // empty: valid
  } cases[] = {
      {Unhex("3006 0201 01 3001 05"), "element header cut short"},
      {Unhex("3005 0201 01 a080"), "indefinite length is not allowed"},
      {Unhex("3003 020101 00"), "trailing octets after the element"},
      {Unhex("3003 0402 01"), "length 2 runs past the end of the data (1 left)"},
      // A primitive element's contents are opaque, whatever they look like.
      {Unhex("3004 0402 ffff"), ""},
      {Nested(kMaxBerDepth), ""},
      {Nested(kMaxBerDepth + 1), "elements nested deeper than 32 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.octets));
    auto valid = ValidateBer(c.octets);
    EXPECT_EQ(valid ? "" : valid.error().Text(), c.error);
  }
}

// `length` counts the header too. 0 cannot be mistaken for a real length, since the shortest
// message, 3000, has two octets.
struct FrameCase {
  std::string_view hex;
  std::size_t length;  // 0: more octets needed
};

// 3003 020101 gives 2 + 3 = 5, and the start of a second message behind it changes nothing. With
// four length octets the same contents give 6 + 3 = 9.
constexpr FrameCase kFrames[] = {
    {"", 0},
    {"30", 0},
    {"3082 01", 0},
    {"3003 0201", 0},
    {"3003 020101", 5},
    {"3003 020101 3003", 5},
    {"3084 00000003 020101", 9},
    {"3084 01000000", 0},  // exactly the limit: wait for it
};

TEST(FrameLengthTest, TellsWhenTheFirstMessageIsComplete) {
  for (const FrameCase& c : kFrames) {
    SCOPED_TRACE(c.hex);
    auto length = FrameLength(Unhex(c.hex));
    ASSERT_TRUE(length.has_value()) << length.error().Text();
    EXPECT_EQ(*length, c.length);
  }
}

// These fail on the header alone rather than returning 0, so a caller does not go on waiting for
// octets that could not help. 0400 is a complete, valid element, but an LDAP message has to be a
// SEQUENCE.
constexpr MalformedCase kBadFrames[] = {
    {"0400", "message does not begin with a SEQUENCE (first octet 0x04)"},
    {"6100", "message does not begin with a SEQUENCE (first octet 0x61)"},
    {"3080", "indefinite length is not allowed"},
    {"30ff", "reserved length octet 0xff"},
    {"3084 01000001", "length exceeds the limit of 16777216 octets"},
};

TEST(FrameLengthTest, RejectsWhatCanNeverBeAMessage) {
  for (const MalformedCase& c : kBadFrames) {
    SCOPED_TRACE(c.hex);
    auto length = FrameLength(Unhex(c.hex));
    ASSERT_FALSE(length.has_value());
    EXPECT_EQ(length.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace quorvane::ldap
