/*
 * Checks LDAP message encoding and decoding octet for octet against BER written out as hex, with
 * no server or connection involved. Encoded requests are compared as hex text; responses are
 * mostly wrapped by Envelope, decoded, and then passed to CheckResult, which turns a result into
 * success or an error. The decoding cases separate three kinds of trouble: input that yields no
 * message, a message that keeps its ID but lacks a usable result, and a bad control that leaves
 * the result standing. The dump tests pin the exact text, including what is withheld from it. The
 * tests share no mutable state and can run in any order.
 */
#include "ldap/message.h"

#include <gtest/gtest.h>

#include <string>

#include "support/hex.h"
#include "ldap/filter.h"
#include "ldap/result.h"

namespace quorvane::ldap {
namespace {

using testing::Hex;
using testing::Unhex;

struct BindCase {
  std::int32_t id;
  std::string_view name;
  std::string_view password;  // plainly fake
  std::string_view hex;
};

// The IDs cover different INTEGER widths: 1 takes one content octet, 300 takes two (0202012c), and
// 2147483647, the largest ID that LDAP allows, takes four (02047fffffff). The enclosing lengths
// grow with them; for 300 the outer length is 4 + 10 = 14, or 0e. An empty name is still sent, as
// 0400.
constexpr BindCase kBinds[] = {
    // LDAPMessage { 1, [APPLICATION 0] { version 3, "cn=ann", [0] "pw" } }: the octets that
    // ldapsearch -x (OpenLDAP 2.5) sends for the same bind.
    {1, "cn=ann", "pw", "3014 020101 600f 020103 0406636e3d616e6e 80027077"},
    {300, "", "p", "300e 0202012c 6008 020103 0400 800170"},
    {2147483647, "c", "p", "3011 02047fffffff 6009 020103 040163 800170"},
};

TEST(EncodeBindRequestTest, VersionThreeSimpleAuthNoControls) {
  for (const BindCase& c : kBinds) {
    SCOPED_TRACE(c.id);
    // Passing the expected text through Unhex and Hex drops its grouping blanks, so both sides
    // have one form and a mismatch prints as readable hex.
    EXPECT_EQ(Hex(EncodeBindRequest(c.id, c.name, c.password)), Hex(Unhex(c.hex)));
  }
}

// The octets that ldapsearch -x -s sub -b dc=ex "(uid=ann)" (OpenLDAP 2.5) sends.
TEST(EncodeSearchRequestTest, WholeSubtreeNoLimitsAllAttributes) {
  auto filter = CompileFilter("(uid=ann)");
  ASSERT_TRUE(filter.has_value()) << filter.error().Text();
  // The lengths can be checked by hand when a field changes: the request holds 7 + 6 + 9 + 12 + 2
  // = 36 octets (24 in hex), and the message holds 3 for the ID, 2 for the request's header and
  // those 36, which makes 41 (29 in hex). Zero limits mean no limit, and an empty attribute list
  // asks for all user attributes.
  EXPECT_EQ(Hex(EncodeSearchRequest(2, "dc=ex", *filter)),
            Hex(Unhex("3029 020102 6324"
                      " 040564633d6578"              // baseObject
                      " 0a0102 0a0100"               // wholeSubtree, neverDerefAliases
                      " 020100 020100 010100"        // sizeLimit, timeLimit, typesOnly
                      " a30a 0403756964 0403616e6e"  // (uid=ann)
                      " 3000")));                    // attributes
}

// An LDAPMessage around `inner_hex` (its elements, fewer than 128 octets in all).
std::string Envelope(std::string_view inner_hex) {
  std::string message = Unhex("30");
  // The length is a single short-form octet, which is why the contents must stay below 128; from
  // there on BER needs the long form. It counts octets, not hex digits or blanks: "020101 6107
  // 0a0100 0400 0400" is 12 octets and gets 0c. Lengths inside `inner_hex` are not adjusted and
  // must be right in the vector.
  message += static_cast<char>(Unhex(inner_hex).size());
  message += Unhex(inner_hex);
  return message;
}

TEST(DecodeMessageTest, BindResponses) {
  // Each result is a code, a matched DN and a diagnostic message. In the second case 0a0131 is
  // code 49, followed by "dc=x" and "bad". Code 9 has no name to show, so the text has empty
  // quotes, but it still counts as an error.
  struct {
    std::string_view hex;
    std::string_view outcome;  // CheckResult's error text, empty for success
    std::string_view matched_dn;
  } cases[] = {
      {"020101 6107 0a0100 0400 0400", "", ""},
      {"020101 610e 0a0131 040464633d78 0403626164",
       R"(LDAP Result Code 49 "Invalid Credentials": bad)", "dc=x"},
      // Some servers send the result code as an INTEGER.
      {"020101 6107 020131 0400 0400", R"(LDAP Result Code 49 "Invalid Credentials": )", ""},
      // serverSaslCreds after the result
      {"020101 610b 0a0100 0400 0400 87027879", "", ""},
      {"020101 6107 0a0109 0400 0400", R"(LDAP Result Code 9 "": )", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto message = DecodeMessage(Envelope(c.hex));
    ASSERT_TRUE(message.has_value()) << message.error().Text();
    EXPECT_EQ(message->id, 1);
    EXPECT_EQ(message->op, Op::kBindResponse);
    ASSERT_TRUE(message->result.has_value());
    EXPECT_EQ(message->result->matched_dn, c.matched_dn);
    auto outcome = CheckResult(*message);
    // The error text leaves out the matched DN, so the DN is checked separately, through the
    // ResultError that Find digs out of the error. That pointer is only used while `outcome` is
    // alive.
    EXPECT_EQ(outcome ? "" : outcome.error().Text(), c.outcome);
    if (!outcome) {
      const ResultError* result = outcome.error().Find<ResultError>();
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(result->matched_dn, c.matched_dn);
    }
  }
}

TEST(DecodeMessageTest, SearchResponses) {
  // SearchResultEntry "cn=a" { cn: a }
  auto entry = DecodeMessage(Envelope("020102 6413 0404636e3d61 300b 3009 0402636e 3103 040161"));
  ASSERT_TRUE(entry.has_value()) << entry.error().Text();
  EXPECT_EQ(entry->id, 2);
  EXPECT_EQ(entry->op, Op::kSearchResultEntry);
  EXPECT_EQ(entry->entry_dn, "cn=a");
  // An entry carries no result of its own; the outcome of a search comes with its
  // SearchResultDone.
  EXPECT_FALSE(entry->result.has_value());

  // SearchResultReference ldap://h1/ ldap://h2/
  auto reference =
      DecodeMessage(Envelope("020102 7318 040a6c6461703a2f2f68312f 040a6c6461703a2f2f68322f"));
  ASSERT_TRUE(reference.has_value()) << reference.error().Text();
  EXPECT_EQ(reference->op, Op::kSearchResultReference);
  EXPECT_EQ(reference->reference_urls, (std::vector<std::string>{"ldap://h1/", "ldap://h2/"}));

  // SearchResultDone: referral (10) with two URLs
  auto done = DecodeMessage(Envelope(
      "020102 6521 0a010a 0400 0400 a318 040a6c6461703a2f2f68312f 040a6c6461703a2f2f68322f"));
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  EXPECT_EQ(done->op, Op::kSearchResultDone);
  ASSERT_TRUE(done->result.has_value());
  // 0a010a is code 10. CheckResult treats a referral as an error, and its text does not list the
  // URLs, so they have to be read from `referrals`.
  EXPECT_EQ(done->result->code, 10);
  EXPECT_EQ(done->result->referrals, (std::vector<std::string>{"ldap://h1/", "ldap://h2/"}));
  auto outcome = CheckResult(*done);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().Text(), R"(LDAP Result Code 10 "Referral": )");
}

TEST(DecodeMessageTest, NoticeOfDisconnection) {
  // RFC 4511 section 4.4.1, as slapd sends it: message ID 0, ExtendedResponse, unavailable.
  auto notice = DecodeMessage(
      Envelope("020100 781f 0a0134 0400 0400 8a16 312e332e362e312e342e312e313436362e3230303336"));
  ASSERT_TRUE(notice.has_value()) << notice.error().Text();
  // ID 0 belongs to no request: LDAP reserves it for messages that the server sends unasked. The
  // code 0a0134 is 52.
  EXPECT_EQ(notice->id, 0);
  EXPECT_EQ(notice->op, Op::kExtendedResponse);
  ASSERT_TRUE(notice->result.has_value());
  EXPECT_EQ(notice->result->code, 52);
}

TEST(DecodeMessageTest, Controls) {
  auto message =
      DecodeMessage(Envelope("020101 6107 0a0100 0400 0400"
                             " a02a"
                             "  300e 0405312e322e33 0101ff 04027879"  // 1.2.3, critical, value "xy"
                             "  3005 0403312e34"                      // 1.4
                             "  3008 0403312e35 010100"   // 1.5, criticality FALSE given
                             "  3007 0403312e36 0400"));  // 1.6, empty value
  ASSERT_TRUE(message.has_value()) << message.error().Text();
  EXPECT_FALSE(message->control_error.has_value());
  // Stops here on a wrong count, since the lines below index up to c[3].
  ASSERT_EQ(message->controls.size(), 4u);
  const auto& c = message->controls;
  EXPECT_EQ(c[0].type, "1.2.3");
  EXPECT_TRUE(c[0].criticality);
  EXPECT_EQ(c[0].value, "xy");
  EXPECT_EQ(c[1].type, "1.4");
  EXPECT_FALSE(c[1].criticality);
  // An absent value is nullopt, while the 0400 of control 1.6 is a present but empty string.
  // Criticality makes no such distinction: left out (1.4) and given as FALSE (1.5) both read as
  // false.
  EXPECT_EQ(c[1].value, std::nullopt);
  EXPECT_EQ(c[2].type, "1.5");
  EXPECT_FALSE(c[2].criticality);
  EXPECT_EQ(c[2].value, std::nullopt);
  EXPECT_EQ(c[3].type, "1.6");
  EXPECT_EQ(c[3].value, "");
  // Controls have no say in the outcome, not even one marked critical; only the result code counts
  // here.
  EXPECT_TRUE(CheckResult(*message).has_value());
}

TEST(DecodeMessageTest, AControlThatDoesNotDecodeIsReportedNotFatal) {
  // A control has one to three children: type, criticality, value. What the second one is taken
  // for depends on the count. With two children, a second that is no BOOLEAN is judged as the
  // value (0400 020100); with three, it must be the criticality (0400 0400 0400). An element that
  // is no SEQUENCE (a002 0400) gets the same error as an empty one.
  struct {
    std::string_view controls_hex;
    std::string_view error;
  } cases[] = {
      {"a002 3000", "at least one child is required for control type"},
      {"a002 0400", "at least one child is required for control type"},
      {"a00b 3009 0400 010100 0400 0400", "more than 3 children is invalid for controls"},
      {"a005 3003 020101", "control type is not an OCTET STRING"},
      {"a008 3006 0400 0400 0400", "control criticality is not a BOOLEAN"},
      {"a007 3005 0400 020100", "control value is not an OCTET STRING"},
      {"a008 3006 0400 0102ffff", "boolean of 2 octets, not 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.controls_hex);
    // Every case starts with the same successful BindResponse, so whatever goes wrong comes from
    // the controls appended to it.
    std::string hex = "020101 6107 0a0100 0400 0400 " + std::string(c.controls_hex);
    auto message = DecodeMessage(Envelope(hex));
    ASSERT_TRUE(message.has_value()) << message.error().Text();
    ASSERT_TRUE(message->control_error.has_value());
    EXPECT_EQ(message->control_error->Text(),
              "failed to decode child control: " + std::string(c.error));
    // The control error is kept apart from the result: it is no ResultError, and CheckResult still
    // reports the bind as successful.
    EXPECT_EQ(message->control_error->Find<ResultError>(), nullptr);
    EXPECT_TRUE(CheckResult(*message).has_value());
  }
}

TEST(DecodeMessageTest, AMessageOfTheWrongShapeIsAnInvalidPacket) {
  // Valid BER with a message ID: it reaches the request it belongs to, which then fails.
  constexpr std::string_view kShapes[] = {
      "020101",                                    // no protocolOp
      "020101 6105 0a0100 0400",                   // LDAPResult cut short
      "020101 6107 040100 0400 0400",              // resultCode not a number
      "020101 6108 0a0100 020100 0400",            // matchedDN not a string
      "020101 6100",                               // empty op
      "020101 4100",                               // primitive op
      "020101 a107 0a0100 0400 0400",              // op not of the application class
      "020101 6109 0a03010000 0400 0400",          // result code beyond 16 bits
      "020101 6107 0a01ff 0400 0400",              // negative result code
      "020101 610c 0a010a 0400 0400 a303 020101",  // referral not a list of URLs
  };
  for (std::string_view hex : kShapes) {
    SCOPED_TRACE(hex);
    auto message = DecodeMessage(Envelope(hex));
    ASSERT_TRUE(message.has_value()) << message.error().Text();
    EXPECT_EQ(message->id, 1);
    // DecodeMessage succeeds and keeps the ID, so the reply can still be matched to its request.
    // The missing result is what CheckResult turns into the client-side code 200, instead of
    // taking the absence for success.
    EXPECT_FALSE(message->result.has_value());
    auto outcome = CheckResult(*message);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().Text(),
              R"(LDAP Result Code 200 "Network Error": Invalid packet format)");
    const ResultError* result = outcome.error().Find<ResultError>();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->code, kErrorNetwork);
  }

  auto entry = DecodeMessage(Envelope("020102 6406 0404636e3d61"));  // no attribute list
  ASSERT_TRUE(entry.has_value()) << entry.error().Text();
  EXPECT_EQ(entry->op, Op::kSearchResultEntry);
  // The DN octets are intact, yet the DN is withheld: an entry without its attribute list is
  // treated as unreadable as a whole.
  EXPECT_FALSE(entry->entry_dn.has_value());
  auto reference = DecodeMessage(Envelope("020102 7300"));  // no URL
  ASSERT_TRUE(reference.has_value()) << reference.error().Text();
  // Unset rather than an empty list, so a malformed reference can be told from one that was
  // decoded.
  EXPECT_FALSE(reference->reference_urls.has_value());
  auto big_id = DecodeMessage(Envelope("02050100000000 6107 0a0100 0400 0400"));
  ASSERT_TRUE(big_id.has_value()) << big_id.error().Text();
  // The five content octets 0100000000 are 2^32, beyond what a request's 32-bit ID can hold. The
  // value must arrive whole: cut to 32 bits it would become 0, the ID of an unsolicited notice.
  EXPECT_EQ(big_id->id, 4294967296);
}

// RFC 4511 section 4.12: responseName [10] follows the result, before responseValue [11].
TEST(DecodeMessageTest, ExtendedResponseName) {
  // The name is found by its tag 8a wherever the result ends: directly after the diagnostic
  // message, or after a referral (a30b) in the second case. A response value alone (8b) does not
  // count as a name.
  struct {
    std::string_view hex;
    const char* name;  // null: absent
  } cases[] = {
      // A Notice of Disconnection (section 4.4.1), as OpenLDAP's slapd sends it.
      {"020100 781f 0a0134 0400 0400 8a16 312e332e362e312e342e312e313436362e3230303336",
       "1.3.6.1.4.1.1466.20036"},
      {"020100 7819 0a010a 0400 0400 a30b 0409 6c6461703a2f2f612f 8a03 312e32", "1.2"},
      {"020101 7810 0a0100 0400 0400 8a03 312e32 8b02 7879", "1.2"},
      {"020101 780b 0a0100 0400 0400 8b02 7879", nullptr},
      // Without a result there is no telling what follows it.
      {"020100 7805 8a03 312e32", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto message = DecodeMessage(Envelope(c.hex));
    ASSERT_TRUE(message.has_value()) << message.error().Text();
    EXPECT_EQ(message->op, Op::kExtendedResponse);
    // A null `name` has to become nullopt before the comparison, because building a std::string
    // from a null pointer is undefined.
    EXPECT_EQ(message->response_name,
              c.name == nullptr ? std::nullopt : std::optional<std::string>(c.name));
  }
}

TEST(DecodeMessageTest, RejectsWhatIsNotAMessage) {
  struct {
    // Complete input, not wrapped by Envelope, because the outer tag and length are themselves
    // under test.
    std::string octets;
    std::string_view error;
  } cases[] = {
      {"", "no element where one was expected"},
      {Unhex("0400"), "expected SEQUENCE, found OCTET STRING"},
      {Unhex("3000"), "message ID: expected INTEGER, found end of contents"},
      {Unhex("3003 040100"), "message ID: expected INTEGER, found OCTET STRING"},
      {Unhex("3004 02020001"), "message ID: integer not in minimal form"},
      {Unhex("3003 020101 00"), "trailing octets after the element"},
      {Unhex("3005 020101 6180"), "indefinite length is not allowed"},
      {Unhex("3005 020101 6105"), "length 5 runs past the end of the data (0 left)"},
      {Unhex("3007 020101 6105 0a01"), "length 5 runs past the end of the data (2 left)"},
  };
  // Broken framing fails the whole message even where a good ID was already read, as in 3005
  // 020101 6105: the operation claims 5 octets, but the outer SEQUENCE ends right after that
  // header, so 0 are left. This differs from well-framed input of the wrong shape, which still
  // yields a message.
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.octets));
    auto message = DecodeMessage(c.octets);
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error().Text(), c.error);
  }
}

TEST(DumpMessageTest, ShowsEveryElement) {
  std::string notice =
      Envelope("020100 781f 0a0134 0400 0400 8a16 312e332e362e312e342e312e313436362e3230303336");
  // Each len counts contents only, without tag and length octets: 3 + 2 + 31 = 36 for the outer
  // SEQUENCE. Nesting adds two blanks of indentation, and a context tag such as [10] is shown as
  // quoted text because its type is not in the encoding.
  EXPECT_EQ(DumpMessage(notice),
            "SEQUENCE len=36\n"
            "  INTEGER len=1: 0\n"
            "  [APPLICATION 24] constructed len=31\n"
            "    ENUMERATED len=1: 52\n"
            "    OCTET STRING len=0: \"\"\n"
            "    OCTET STRING len=0: \"\"\n"
            "    [10] primitive len=22: \"1.3.6.1.4.1.1466.20036\"\n");
  // The lone 05 inside the inner SEQUENCE is no complete element. The dump reports it and goes on
  // with the BOOLEAN after the operation, since the enclosing lengths still say where each level
  // ends. The DN's newline and escape octets come out as \n and \x1b, so data cannot break the
  // line layout.
  EXPECT_EQ(DumpMessage(Envelope("020105 6409 0404636e0a1b 3001 05 0101ff")),
            "SEQUENCE len=17\n"
            "  INTEGER len=1: 5\n"
            "  [APPLICATION 4] constructed len=9\n"
            "    OCTET STRING len=4: \"cn\\n\\x1b\"\n"
            "    SEQUENCE len=1\n"
            "      malformed (element header cut short): 05\n"
            "  BOOLEAN len=1: true\n");
}

TEST(DumpMessageTest, NeverShowsABindPassword) {
  // Uses the real encoder, so the dump is tested on the layout that a bind actually has. For the
  // [0] element both the contents and the usual len are replaced by a fixed phrase, and comparing
  // the whole text makes the test fail if the password shows up anywhere.
  std::string dump = DumpMessage(EncodeBindRequest(1, "cn=ann", "not-a-real-secret"));
  EXPECT_EQ(dump,
            "SEQUENCE len=35\n"
            "  INTEGER len=1: 1\n"
            "  [APPLICATION 0] constructed len=30\n"
            "    INTEGER len=1: 3\n"
            "    OCTET STRING len=6: \"cn=ann\"\n"
            "    [0] primitive: (authentication withheld)\n");
}

}  // namespace
}  // namespace quorvane::ldap
