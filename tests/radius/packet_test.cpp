/*
 * Checks the packet code from raw octets to signed reply against fixed vectors, without sockets or
 * a server. Requests start as hex text, become octets in a string and pass to the code under test
 * as a borrowed span. Framing is checked first, then the authenticator, the Message-Authenticator
 * and the hidden password, and last the replies, compared octet by octet or by size at the
 * 4096-octet limit. The tables share one secret and a few sample requests, so an edit to a sample
 * reaches several tests and the digests computed from it.
 */
#include "radius/packet.h"

#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/radius_client.h"

namespace quorvane::radius {
namespace {

using testing::Hex;
using testing::Unhex;

// The shared secret of the RFC 2865 section 7 and RFC 5997 section 6 examples.
constexpr std::string_view kSecret = "xyzzy5461";

// RFC 2865 section 7.1: Access-Request from user "nemo" with password "arctangent".
constexpr std::string_view kRfcAccessRequest =
    "01000038 0f403f9473978057bd83d5cb98f4227a 01066e656d6f"
    "02120d2439d2f58f442139404b0398571600 0406c0a80110 050600000003";
// Written without spaces because it is compared directly with the output of Hex. The password
// cases were computed with these same 16 octets, so they must stay equal to the authenticator
// inside the request above.
constexpr std::string_view kRfcAuthenticator = "0f403f9473978057bd83d5cb98f4227a";

// RFC 5997 section 6: Status-Server with a Message-Authenticator.
constexpr std::string_view kRfcStatusServer =
    "0cda0026 8a54f4686fb394c52866e302185d0623 50125a665e2e1e8411f3e243822097c84fa3";

// The vectors below were computed apart from this code with the openssl command line:
// a Message-Authenticator as `xxd -r -p | openssl dgst -md5 -hmac xyzzy5461` over the packet
// with the attribute's value (and, for codes 4, 40 and 43, the authenticator field) zeroed;
// a Request or Response Authenticator as `openssl dgst -md5` over the packet with the
// request's field (zeros for a request) followed by the secret.

// RFC 2865 section 7.1's request with a Message-Authenticator appended.
constexpr std::string_view kSignedAccessRequest =
    "0100004a 0f403f9473978057bd83d5cb98f4227a 01066e656d6f"
    "02120d2439d2f58f442139404b0398571600 0406c0a80110 050600000003"
    "501263b78a6b9d2f149989fbf57ea21d194c";
// Accounting-Request (Acct-Status-Type Start, User-Name, Acct-Session-Id) without and with a
// Message-Authenticator, a Disconnect-Request with one and a CoA-Request without.
constexpr std::string_view kAccountingRequest =
    "0407002a d9f47e16958a9a906af5b84f440514bc 280600000001 01066e656d6f 2c0a3030303030303031";
// After a change to an attribute here, compute the Message-Authenticator first, with the
// authenticator field zeroed, and the Request Authenticator second, since the latter digests the
// former.
constexpr std::string_view kSignedAccountingRequest =
    "0407003c 4d5e9d0f7ed713e850d9f540ebf73e35 280600000001 01066e656d6f 2c0a3030303030303031"
    "5012bcd61d7e5864c8e90e0abe0ce6b49ff3";
// Two digests depend on each other's order here as well: the Message-Authenticator goes in before
// the Request Authenticator is computed.
constexpr std::string_view kSignedDisconnectRequest =
    "2811002c 3ca49cf8861c35ca1e347a8f322dff74 01066e656d6f 5012b18f00101ea830f46267cde2fbfbbb4c";
// It has no Message-Authenticator, so the Request Authenticator alone protects the header and
// User-Name. That makes it the sample for an altered identifier.
constexpr std::string_view kCoaRequest = "2b12001a e0d6932ad37f68fa65647045f0677f11 01066e656d6f";

// The span borrows the string's octets and owns nothing. Keep the string in a named variable for
// as long as the span is used, as the tests do with `datagram`; a temporary would be gone after
// the full expression.
std::span<const std::byte> Bytes(const std::string& octets) {
  return std::as_bytes(std::span(octets.data(), octets.size()));
}

// The length comes from the vector, so zero octets inside a reply survive the copy. Being in the
// unnamed namespace, this hides the namespace's own Text from unqualified calls; tests that want
// that one write radius::Text.
std::string Text(const std::vector<std::byte>& octets) {
  return std::string(reinterpret_cast<const char*>(octets.data()), octets.size());
}

// Flips the low bit of octet `at` (counted from 0).
std::string Flipped(std::string_view hex, std::size_t at) {
  // `at` counts decoded octets, not hex digits or the spaces between groups.
  std::string octets = Unhex(hex);
  // `at` must lie inside the packet. Octet 0 is the code, 1 the identifier, 2 and 3 the Length, 4
  // to 19 the authenticator, and 22 the first octet of the first attribute's value. Flipping octet
  // 2 or 3 would break the framing instead of the digest that the cases mean to test.
  octets[at] ^= 1;
  return octets;
}

TEST(ParseTest, ReadsHeaderAndAttributesInOrder) {
  const std::string datagram = Unhex(kRfcAccessRequest);
  auto packet = Parse(Bytes(datagram));
  ASSERT_TRUE(packet.has_value()) << packet.error().Text();
  EXPECT_EQ(packet->code, Code::kAccessRequest);
  EXPECT_EQ(packet->identifier, 0);
  EXPECT_EQ(Hex(radius::Text(packet->authenticator)), kRfcAuthenticator);
  std::string attributes;
  // Joining all attributes into one string lets a single comparison cover their number, order,
  // types and values, and a failure prints the whole list.
  for (const Attribute& a : packet->attributes) {
    attributes += fmt::format("{}={} ", a.type, Hex(radius::Text(a.value)));
  }
  EXPECT_EQ(attributes, "1=6e656d6f 2=0d2439d2f58f442139404b0398571600 4=c0a80110 5=00000003 ");
  EXPECT_EQ(radius::Text(*packet->FirstAttribute(AttributeType::kUserName)), "nemo");
  // An attribute that the packet lacks gives an empty optional, not an error, so a caller has to
  // test the result before it dereferences it, unless the packet is known to hold one.
  EXPECT_FALSE(packet->FirstAttribute(AttributeType::kMessageAuthenticator).has_value());
}

// One malformed datagram and the exact text of the error Parse gives for it. The framing test
// reuses the datagrams and ignores the text.
struct DropCase {
  std::string_view name;
  std::string_view hex;
  std::string_view error;
};

// A filler authenticator that belongs to no secret, for packets built at run time. The table below
// repeats it inside its literals, since a string_view cannot be joined to adjacent string
// literals.
constexpr std::string_view kAuth = "00112233445566778899aabbccddeeff";

// Offsets in the errors count from 0 at the start of the datagram, so the first attribute is at
// octet 20. With \"attribute runs past the end\", Length 6 at octet 20 would end at 26, but the
// datagram has 25 octets. The order of the checks is fixed too: \"Length 4097\" comes in a
// datagram of 20 octets, yet the range error is expected, not the size mismatch.
constexpr DropCase kDropCases[] = {
    {"empty", "", "packet shorter than 20 octets"},
    {"19 octets", "0101001300112233445566778899aabbccddee", "packet shorter than 20 octets"},
    {"Length 19", "01010013 00112233445566778899aabbccddeeff",
     "packet Length 19 outside 20 to 4096"},
    {"Length 4097", "01011001 00112233445566778899aabbccddeeff",
     "packet Length 4097 outside 20 to 4096"},
    {"Length beyond the datagram", "01010017 00112233445566778899aabbccddeeff 0102",
     "packet Length 23 differs from datagram size 22"},
    {"trailing octets", "01010014 00112233445566778899aabbccddeeff 0000",
     "packet Length 20 differs from datagram size 22"},
    {"single leftover octet", "01010017 00112233445566778899aabbccddeeff 010201",
     "attribute header cut off at octet 22"},
    {"attribute Length 0", "01010016 00112233445566778899aabbccddeeff 0100",
     "attribute Length 0 below 2 at octet 20"},
    {"attribute Length 1", "01010018 00112233445566778899aabbccddeeff 0102 0101",
     "attribute Length 1 below 2 at octet 22"},
    {"attribute runs past the end", "01010019 00112233445566778899aabbccddeeff 0106616263",
     "attribute Length 6 at octet 20 runs past the end"},
};

TEST(ParseTest, DropsMalformedDatagrams) {
  for (const DropCase& c : kDropCases) {
    SCOPED_TRACE(c.name);
    const std::string datagram = Unhex(c.hex);
    auto packet = Parse(Bytes(datagram));
    ASSERT_FALSE(packet.has_value());
    // Comparing the text, not just the failure, shows which check refused the datagram; some cases
    // break more than one rule.
    EXPECT_EQ(packet.error().Text(), c.error);
  }
}

// An Access-Request of `size` octets, Length included: 20 of header, then attributes of type
// 26 of 255 octets, the last one shorter.
std::string RequestOfSize(std::size_t size) {
  // The Length field is big-endian: 4096 is written as the octets 16 and 0.
  std::string packet =
      Unhex("0107") + static_cast<char>(size >> 8) + static_cast<char>(size) + Unhex(kAuth);
  while (packet.size() < size) {
    // The Length of an attribute counts its own two header octets, so the last piece must be at
    // least 2. A `size` that leaves one octet over, such as 276 (20 + 255 + 1), would make
    // `attribute - 2` wrap around.
    const std::size_t attribute = std::min<std::size_t>(size - packet.size(), 255);
    packet.push_back(26);
    packet.push_back(static_cast<char>(attribute));
    packet.append(attribute - 2, 'x');
  }
  return packet;
}

TEST(ParseTest, TakesEmptyAttributesAndTheLargestPacket) {
  const std::string empty_value = Unhex("01070016 00112233445566778899aabbccddeeff 0102");
  auto packet = Parse(Bytes(empty_value));
  ASSERT_TRUE(packet.has_value()) << packet.error().Text();
  ASSERT_EQ(packet->attributes.size(), 1u);
  // Length 2 covers just the type and Length octets, so this is the smallest legal attribute, and
  // its value is empty rather than missing.
  EXPECT_TRUE(packet->attributes[0].value.empty());

  const std::string largest = RequestOfSize(4096);
  ASSERT_EQ(largest.size(), 4096u);
  packet = Parse(Bytes(largest));
  ASSERT_TRUE(packet.has_value()) << packet.error().Text();
  // 4096 less the header is 4076 octets: 15 attributes of 255 make 3825, and a last one of 251
  // makes the sixteenth.
  EXPECT_EQ(packet->attributes.size(), 16u);
}

// The function takes no secret, so it can judge framing and code but not who sent the datagram.
// Running Parse's malformed cases through it keeps the two from drifting apart: what Parse drops
// must not pass here.
TEST(IsWellFramedRequestTest, AgreesWithParseAndTakesOnlyRequestCodes) {
  for (const DropCase& c : kDropCases) {
    SCOPED_TRACE(c.name);
    const std::string datagram = Unhex(c.hex);
    EXPECT_FALSE(IsWellFramedRequest(Bytes(datagram)));
  }
  struct Case {
    std::string_view name;
    // Owns its octets, because the table is filled from temporaries and the span made from it in
    // the loop borrows them.
    std::string datagram;
    bool framed;
  };
  const std::string header_only = Unhex("01070014") + Unhex(kAuth);
  // Works on a copy and replaces octet 0 alone. The rest is a valid header of 20 octets, so the
  // code decides the result.
  auto with_code = [&header_only](char code) {
    std::string datagram = header_only;
    datagram[0] = code;
    return datagram;
  };
  // The datagram of 4097 octets states its true Length, so it is the upper limit that refuses it,
  // not a mismatch.
  const Case cases[] = {
      {"Access-Request", Unhex(kRfcAccessRequest), true},
      {"Status-Server", Unhex(kRfcStatusServer), true},
      {"Accounting-Request", Unhex(kAccountingRequest), true},
      {"Disconnect-Request", with_code(40), true},
      {"CoA-Request", with_code(43), true},
      {"empty attribute", Unhex("01070016 00112233445566778899aabbccddeeff 0102"), true},
      {"4096 octets", RequestOfSize(4096), true},
      {"4097 octets", RequestOfSize(4097), false},
      {"Access-Accept", with_code(2), false},
      {"Access-Reject", with_code(3), false},
      {"Accounting-Response", with_code(5), false},
      {"Access-Challenge", with_code(11), false},
      {"Status-Client", with_code(13), false},
      {"code 0", with_code(0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsWellFramedRequest(Bytes(c.datagram)), c.framed);
  }
}

// Shared by two tests that read `authentic` differently: in the first it is the result for the
// Request Authenticator, in the second that for the Message-Authenticator.
struct AuthenticityCase {
  std::string_view name;
  std::string datagram;
  std::string_view secret;
  bool authentic;
};

// In an Access-Request the Request Authenticator is a random value, not a digest, so there is
// nothing to compare and even a wrong secret gives true. A true result for that code is therefore
// no proof of the secret. Accounting-Request, Disconnect-Request and CoA-Request carry an MD5 over
// the packet and the secret, so a change to one bit must be noticed.
TEST(IsAuthenticTest, ChecksRequestAuthenticatorByCode) {
  // Octets 4 and 19 are the first and last of the authenticator, and 41 is the last of the
  // 42-octet Accounting-Request, so both ends of the digested range are touched. The 19-octet case
  // is there because the function takes raw octets that Parse may not have seen.
  const AuthenticityCase cases[] = {
      {"Access-Request, nothing to check", Unhex(kRfcAccessRequest), kSecret, true},
      {"Access-Request, any secret", Unhex(kRfcAccessRequest), "another-secret", true},
      {"Status-Server", Unhex(kRfcStatusServer), kSecret, true},
      {"Accounting-Request", Unhex(kAccountingRequest), kSecret, true},
      {"Accounting-Request with Message-Authenticator", Unhex(kSignedAccountingRequest), kSecret,
       true},
      {"Disconnect-Request", Unhex(kSignedDisconnectRequest), kSecret, true},
      {"CoA-Request", Unhex(kCoaRequest), kSecret, true},
      {"Accounting-Request, wrong secret", Unhex(kAccountingRequest), "another-secret", false},
      {"Accounting-Request, authenticator altered", Flipped(kAccountingRequest, 19), kSecret,
       false},
      {"Accounting-Request, attribute altered", Flipped(kAccountingRequest, 41), kSecret, false},
      {"Disconnect-Request, authenticator altered", Flipped(kSignedDisconnectRequest, 4), kSecret,
       false},
      {"CoA-Request, identifier altered", Flipped(kCoaRequest, 1), kSecret, false},
      {"Access-Accept is no request", Unhex("02000014") + Unhex(kAuth), kSecret, false},
      {"Access-Reject", Unhex("03000014") + Unhex(kAuth), kSecret, false},
      {"Accounting-Response", Unhex("05000014") + Unhex(kAuth), kSecret, false},
      {"Access-Challenge", Unhex("0b000014") + Unhex(kAuth), kSecret, false},
      {"code 0", Unhex("00000014") + Unhex(kAuth), kSecret, false},
      {"code 255", Unhex("ff000014") + Unhex(kAuth), kSecret, false},
      {"19 octets", Unhex("0100001300112233445566778899aabbccddee"), kSecret, false},
  };
  for (const AuthenticityCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsAuthentic(Bytes(c.datagram), c.secret), c.authentic);
  }
}

// A packet without the attribute verifies, so true means \"none present, or one that is right\".
// Code that demands the attribute has to look for its presence separately.
TEST(MessageAuthenticatorTest, VerifiesWhenPresent) {
  std::string two = Unhex(kSignedAccessRequest);
  // The Message-Authenticator is the last attribute and takes 18 octets (type, Length, 16 of
  // value), so this appends an exact second copy.
  two += two.substr(two.size() - 18);
  // The Length must follow, or Parse would refuse the packet before the duplicate is examined. 74
  // + 18 is 92, which fits the low octet; the high one stays 0.
  two[3] = static_cast<char>(two.size());
  // The header's 20 octets and an attribute of 17 make 37, the stated Length. The packet is well
  // framed, and the refusal must come from the value being 15 octets instead of 16.
  std::string short_value = Unhex("01000025") + Unhex(kAuth) + Unhex("5011") + std::string(15, 0);
  const AuthenticityCase cases[] = {
      {"Access-Request", Unhex(kSignedAccessRequest), kSecret, true},
      {"Status-Server (RFC 5997)", Unhex(kRfcStatusServer), kSecret, true},
      {"Accounting-Request, authenticator zeroed", Unhex(kSignedAccountingRequest), kSecret, true},
      {"Disconnect-Request, authenticator zeroed", Unhex(kSignedDisconnectRequest), kSecret, true},
      {"none present", Unhex(kRfcAccessRequest), kSecret, true},
      {"wrong secret", Unhex(kSignedAccessRequest), "another-secret", false},
      {"value altered", Flipped(kSignedAccessRequest, 73), kSecret, false},
      {"User-Name altered", Flipped(kSignedAccessRequest, 22), kSecret, false},
      {"Status-Server authenticator altered", Flipped(kRfcStatusServer, 4), kSecret, false},
      {"two of them", two, kSecret, false},
      {"Length 17", short_value, kSecret, false},
  };
  for (const AuthenticityCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto packet = Parse(Bytes(c.datagram));
    ASSERT_TRUE(packet.has_value()) << packet.error().Text();
    // Both forms of the packet must come from the same datagram: the digest covers the raw octets,
    // while the parsed form gives the attributes.
    EXPECT_EQ(MessageAuthenticatorVerifies(Bytes(c.datagram), *packet, c.secret), c.authentic);
  }
}

struct PasswordCase {
  std::string_view name;
  std::string_view hidden_hex;
  std::string_view secret;
  std::string_view plain;  // or the error text
  bool decodes;
};

// Hidden values computed apart from this code (Python's hashlib) with the secret and the
// Request Authenticator of RFC 2865 section 7.1.
constexpr PasswordCase kPasswordCases[] = {
    {"RFC 2865 section 7.1", "0d2439d2f58f442139404b0398571600", kSecret, "arctangent", true},
    {"16 octets, no zero", "1fab1dc4c51c466b1e0bd8f04058a7c8", kSecret, "sixteen-octets!!", true},
    {"128 octets, eight chained blocks",
     "5cfd21cac68f429c67db855d1b4e6f88f2e532af2326b44cca47106da85bf3d2"
     "80d69b94f123e2f85deb45677c186daa90ada015ccf2ab3775ba74db4532e307"
     "6ada5d8a4ae9c9877164891c9270ed3ed4da7f44c9240989d57564c871c5fac3"
     "0273e3ebdae93e65d0f58c31cd5ccc9e8f6e1da09700e8b7d97b88d44f3c7c6c",
     kSecret,
     "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
     "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
     true},
    {"zero octet in the middle", "0d38de9ab29956e7248fec3e7c676f00", kSecret, "abc", true},
    {"zero octet in the second block",
     "0aae36dab1ac37a8eca8673feddcd8334b2e5a81acd585d6332f21d12d9d4062", kSecret,
     "first-block-fullx", true},
    {"15 octets", "0dde5084e14681a3835966965cdb9e", kSecret,
     "User-Password of 15 octets is not 16 to 128 in steps of 16", false},
    {"20 octets", "0d3640b5afb061a5711bf4a0e59bcc5571b48544", kSecret,
     "User-Password of 20 octets is not 16 to 128 in steps of 16", false},
    {"empty", "", kSecret, "User-Password of 0 octets is not 16 to 128 in steps of 16", false},
    {"empty secret", "0d2439d2f58f442139404b0398571600", "", "User-Password needs a shared secret",
     false},
};

TEST(DecodeUserPasswordTest, RecoversTextOrRefuses) {
  Authenticator authenticator;
  const std::string rfc_authenticator = Unhex(kRfcAuthenticator);
  // Fills the whole array, which has no initial value. The hidden values in the table decode with
  // this authenticator and no other.
  std::memcpy(authenticator.data(), rfc_authenticator.data(), 16);
  for (const PasswordCase& c : kPasswordCases) {
    SCOPED_TRACE(c.name);
    const std::string hidden = Unhex(c.hidden_hex);
    // Each block of 16 is XORed with an MD5 of the secret and the preceding hidden block, the
    // first with the authenticator in its place. The text ends at the first zero octet, wherever
    // that is: \"first-block-fullx\" takes 16 octets from the first block and one from the second.
    auto plain = DecodeUserPassword(Bytes(hidden), c.secret, authenticator);
    if (c.decodes) {
      ASSERT_TRUE(plain.has_value()) << plain.error().Text();
      EXPECT_TRUE(*plain == c.plain);  // a password is not printed, not even a test's
    } else {
      ASSERT_FALSE(plain.has_value());
      EXPECT_EQ(plain.error().Text(), c.plain);
    }
  }
  // One octet beyond the longest hidden value, the 128 octets that the table shows decoding. The
  // size is refused, so the content does not matter.
  const std::string too_long(129, 'x');
  auto plain = DecodeUserPassword(Bytes(too_long), kSecret, authenticator);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().Text(), "User-Password of 129 octets is not 16 to 128 in steps of 16");
}

// The RFC's Access-Request, and the signed one, with two Proxy-State attributes ("abc" and "z",
// RFC 2865 section 5.33) among the others.
constexpr std::string_view kProxiedAccessRequest =
    "01000040 0f403f9473978057bd83d5cb98f4227a 01066e656d6f 2105616263"
    "02120d2439d2f58f442139404b0398571600 0406c0a80110 050600000003 21037a";
// The Proxy-States stand on both sides of the Message-Authenticator, to show that copying does not
// depend on their position. The Message-Authenticator's value is the one from the signed request
// without them, so use this packet where it is parsed but not verified.
constexpr std::string_view kSignedProxiedAccessRequest =
    "01000052 0f403f9473978057bd83d5cb98f4227a 01066e656d6f"
    "02120d2439d2f58f442139404b0398571600 0406c0a80110 050600000003 2105616263"
    "501263b78a6b9d2f149989fbf57ea21d194c 21037a";

// The reply depends on the code, the secret and the request's identifier, authenticator and
// Proxy-State. That is why the plain and the signed Access-Request expect the same octets.
struct ReplyCase {
  std::string_view name;
  std::string_view request_hex;
  Code code;
  std::string_view reply_hex;
};

// Replies computed with openssl as described above. Every reply carries a
// Message-Authenticator, first, computed with the Request Authenticator in the authenticator
// field, whether or not the request had one.
constexpr ReplyCase kReplyCases[] = {
    {"Access-Accept", kRfcAccessRequest, Code::kAccessAccept,
     "02000026 134f4ca467a2eda4402b4785511e0d71 50120a7bc8350fccc4a9e8c3b8bc189a1a94"},
    {"Access-Reject", kRfcAccessRequest, Code::kAccessReject,
     "03000026 8b2603f419910644078cefadd3078624 5012fd4912ddce426401b843085aff12f5da"},
    {"signed Access-Request", kSignedAccessRequest, Code::kAccessAccept,
     "02000026 134f4ca467a2eda4402b4785511e0d71 50120a7bc8350fccc4a9e8c3b8bc189a1a94"},
    {"signed Status-Server (RFC 5997)", kRfcStatusServer, Code::kAccessAccept,
     "02da0026 7e6d7a5f5dfa87b519bef260a6f15081 501257566a4a4a4c690f8e18b73ae7a7f65f"},
    {"signed Accounting-Request", kSignedAccountingRequest, Code::kAccessAccept,
     "02070026 5d0095b801b0129b08c11f807afebec2 501292af34313d43fd3f12ccff2188f664fa"},
    // Every Proxy-State in the request's order after the Message-Authenticator, which covers
    // them as the Response Authenticator does.
    {"Proxy-State copied", kProxiedAccessRequest, Code::kAccessAccept,
     "0200002e d61c507e670e66d3516c0628a6d19a9a 5012afd3c71ca1a044f2aa2790df74265253"
     "2105616263 21037a"},
    {"Proxy-State copied after the Message-Authenticator", kSignedProxiedAccessRequest,
     Code::kAccessAccept,
     "0200002e d61c507e670e66d3516c0628a6d19a9a 5012afd3c71ca1a044f2aa2790df74265253"
     "2105616263 21037a"},
};

TEST(EncodeReplyTest, SignsWithRequestAuthenticatorAndSecret) {
  for (const ReplyCase& c : kReplyCases) {
    SCOPED_TRACE(c.name);
    const std::string request = Unhex(c.request_hex);
    auto packet = Parse(Bytes(request));
    ASSERT_TRUE(packet.has_value()) << packet.error().Text();
    // The expected hex goes through Unhex and Hex to lose its spaces, and a failure then prints
    // two comparable hex strings.
    EXPECT_EQ(Hex(Text(EncodeReply(c.code, *packet, kSecret))), Hex(Unhex(c.reply_hex)));
  }
}

// A request of `request_size` octets, all Proxy-State after the header but `tail` octets of
// one more attribute of type 26, and a Message-Authenticator when `signed_request`.
std::string ProxiedToTheBrim(std::size_t request_size, std::size_t tail, bool signed_request) {
  std::string packet = Unhex("0100") + static_cast<char>(request_size >> 8) +
                       static_cast<char>(request_size) + Unhex("0f403f9473978057bd83d5cb98f4227a");
  // What remains for Proxy-State after the 20-octet header, the tail and the 18 octets of a
  // Message-Authenticator. For 4095 octets with a tail of 17, unsigned, that is 4058. The sizes
  // must add up to no more than `request_size`, or the unsigned subtraction wraps.
  std::size_t left = request_size - packet.size() - tail - (signed_request ? 18 : 0);
  while (left > 0) {
    // As in RequestOfSize, the last piece must not be a single octet; 4058 splits into 15 of 255
    // and one of 233.
    const std::size_t size = std::min<std::size_t>(left, 255);
    packet.push_back(33);
    packet.push_back(static_cast<char>(size));
    packet.append(size - 2, 'p');
    left -= size;
  }
  // A tail is either 0 or at least 2, the size of an attribute's own header. Replies do not copy
  // it, so it frees room in the reply while the request keeps its size.
  if (tail > 0) {
    packet.push_back(26);
    packet.push_back(static_cast<char>(tail));
    packet.append(tail - 2, 'v');
  }
  // The zeros only hold the place of a digest. The tests that use this parse the request and
  // encode a reply, and do not verify it.
  if (signed_request) packet += Unhex("5012") + std::string(16, '\0');
  return packet;
}

TEST(EncodeReplyTest, LeavesOutTheMessageAuthenticatorOnlyWhereItWouldNotFit) {
  struct Brim {
    const char* name;
    std::size_t request_size;
    std::size_t tail;
    bool signed_request;
    std::size_t reply_size;
    bool reply_signed;
  };
  // A reply needs 20 octets of header, the copied Proxy-State and 18 for its
  // Message-Authenticator. With 4058 octets of Proxy-State that is exactly 4096 and it is signed;
  // with 4059 it would be 4097, so the attribute is left out and 4079 remain. A signed request has
  // already spent 18 octets on its own, which is the room its reply needs.
  constexpr Brim kBrims[] = {
      {"4075 octets of Proxy-State", 4095, 0, false, 4095, false},
      {"4059 octets of Proxy-State", 4095, 16, false, 4079, false},
      {"4058 octets of Proxy-State", 4095, 17, false, 4096, true},
      {"a signed request always leaves room", 4095, 0, true, 4095, true},
      {"4076 octets of Proxy-State", 4096, 0, false, 4096, false},
      {"a signed request of 4096 octets leaves room", 4096, 0, true, 4096, true},
  };
  for (const Brim& b : kBrims) {
    SCOPED_TRACE(b.name);
    const std::string request = ProxiedToTheBrim(b.request_size, b.tail, b.signed_request);
    ASSERT_EQ(request.size(), b.request_size);
    auto packet = Parse(Bytes(request));
    ASSERT_TRUE(packet.has_value()) << packet.error().Text();
    const std::string reply = Text(EncodeReply(Code::kAccessAccept, *packet, kSecret));
    EXPECT_EQ(reply.size(), b.reply_size);
    // Octet 20 is the type of the first attribute: 80 for a Message-Authenticator, 33 when the
    // copied Proxy-State starts there instead.
    EXPECT_EQ(reply[20] == 80, b.reply_signed);
  }
}

// RFC 2865 section 4.4: an Access-Challenge is built and authenticated as the other replies;
// our attributes follow the Message-Authenticator, a long Reply-Message in pieces of 253.
TEST(EncodeReplyTest, CarriesAttributesAfterTheMessageAuthenticatorAndBeforeProxyState) {
  const std::string request =
      testing::EncodeRequest({.identifier = 9, .user_name = "ann", .user_password = "pw",
                     .attributes = {{33, "proxy-1"}}},
                    kSecret);
  auto packet = Parse(Bytes(request));
  ASSERT_TRUE(packet.has_value()) << packet.error().Text();
  const std::string state(16, 's');
  const std::string message(300, 'm');
  const ReplyAttribute attributes[] = {{AttributeType::kState, state},
                                       {AttributeType::kReplyMessage, message}};
  const std::string reply = Text(EncodeReply(Code::kAccessChallenge, *packet, kSecret, attributes));
  // The checker returns a text, empty when it has no complaint, so a failure prints the reason.
  EXPECT_EQ(testing::CheckReply(reply, request, kSecret), "");
  EXPECT_EQ(reply[0], 11);
  // Each Length includes its two header octets: State is 16 + 2 = 18, the message of 300 splits
  // into 253 + 2 = 255 and 47 + 2 = 49, and Proxy-State is 7 + 2 = 9. A hex escape swallows any
  // hex digits that follow it, so text directly after one must not begin with a digit or a letter
  // from a to f.
  const std::string want = "\x18\x12" + state + "\x12\xff" + message.substr(0, 253) + "\x12\x31" +
                           message.substr(253) + "\x21\x09proxy-1";
  // 38 is the header's 20 octets and the Message-Authenticator's 18. It is an ASSERT because
  // substr below throws on a reply shorter than that.
  ASSERT_EQ(reply.size(), 38 + want.size());
  EXPECT_EQ(reply.substr(38), want);

  // Attributes that cannot fit beside the request's Proxy-State are left out.
  const std::string brim = ProxiedToTheBrim(4096, 0, true);
  // This request holds 4058 octets of Proxy-State, so with the header and the
  // Message-Authenticator the reply is full before State or Reply-Message is considered.
  auto full = Parse(Bytes(brim));
  ASSERT_TRUE(full.has_value());
  const std::string crowded = Text(EncodeReply(Code::kAccessChallenge, *full, kSecret, attributes));
  // The full size shows that the Proxy-State and the Message-Authenticator kept their places: 20 +
  // 18 + 4058.
  EXPECT_EQ(crowded.size(), 4096u);
  EXPECT_EQ(crowded.find(state), std::string::npos);
}

// A value without a name of its own, such as 99, still gives a text that shows its number.
TEST(CodeNameTest, NamesCodes) {
  constexpr std::pair<Code, std::string_view> kNames[] = {
      {Code::kAccessAccept, "Access-Accept"},
      {Code::kAccessReject, "Access-Reject"},
      {Code::kAccessRequest, "Access-Request"},
      {Code::kStatusServer, "Status-Server"},
      {Code::kCoaRequest, "CoA-Request"},
      {Code::kDisconnectNak, "Disconnect-NAK"},
      {Code(99), "Code(99)"},
  };
  for (const auto& [code, name] : kNames) {
    SCOPED_TRACE(name);
    EXPECT_EQ(CodeName(code), name);
  }
}

}  // namespace
}  // namespace quorvane::radius
