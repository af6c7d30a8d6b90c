// Decoding reply bodies: members in any case, null as empty, and the reader's errors.
#include "duo/reply.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::duo {
namespace {

// The decoded fields joined for one comparison: stat|code|message|detail|time|result|status|
// status_msg|token|txid, an absent optional written as "-".
std::string Fields(const DuoReply& r) {
  // Serves both the optional strings and the optional numbers, and keeps an absent value apart
  // from an empty one: "-" against "".
  auto opt = [](const auto& v) -> std::string {
    if (!v) return "-";
    // The choice has to be made at compile time, because std::to_string does not accept a
    // std::string. The reference and const are stripped first, as *v is a const reference here.
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*v)>, std::string>) {
      return *v;
    } else {
      return std::to_string(*v);
    }
  };
  // The members that are not optional are joined as they are, so a missing one leaves nothing
  // between its bars: "{}" gives an empty stat, four dashes and five empty fields,
  // "|-|-|-|-|||||". The devices are not part of this text and have a test of their own.
  return r.stat + "|" + opt(r.code) + "|" + opt(r.message) + "|" + opt(r.message_detail) + "|" +
         opt(r.time) + "|" + r.result + "|" + r.status + "|" + r.status_msg + "|" +
         r.trusted_device_token + "|" + r.txid;
}

// Both tables use this row, but want differs: in the first it is the whole of Fields(), in the
// second the beginning of the error's text, compared from its first character.
struct DecodeCase {
  const char* what;
  const char* body;
  const char* want;  // Fields(), or the error's start after "error: "
};

TEST(DecodeDuoReplyTest, MembersByNameInAnyCase) {
  // A null body or member reads the same as an absent one. When two spellings of a name occur, the
  // first stays, so a later "Stat":"OK" cannot turn a FAIL into a success. The numbers are the
  // smallest 32-bit and the largest 64-bit values, which must come through unchanged.
  constexpr DecodeCase kCases[] = {
      {"check reply", R"({"stat":"OK","response":{"time":1357020061}})",
       "OK|-|-|-|1357020061|||||"},
      {"push reply",
       R"({"stat":"OK","response":{"result":"allow","status":"allow","status_msg":"Success. Logging you in...","trusted_device_token":"tok","txid":"t-1"}})",
       "OK|-|-|-|-|allow|allow|Success. Logging you in...|tok|t-1"},
      {"failure reply",
       R"({"stat":"FAIL","code":40002,"message":"Invalid request parameters","message_detail":"username"})",
       "FAIL|40002|Invalid request parameters|username|-|||||"},
      {"names in other cases",
       R"({"STAT":"OK","Message":"m","MESSAGE_detail":"d","rEsPoNsE":{"RESULT":"deny"}})",
       "OK|-|m|d|-|deny||||"},
      {"first of two spellings wins", R"({"stat":"FAIL","Stat":"OK"})", "FAIL|-|-|-|-|||||"},
      {"null body", "null", "|-|-|-|-|||||"},
      {"empty object", "{}", "|-|-|-|-|||||"},
      {"null members", R"({"stat":null,"code":null,"message":null,"response":null})",
       "|-|-|-|-|||||"},
      {"unknown members ignored",
       R"({"stat":"OK","extra":[1,2],"response":{"result":"allow","x":{}}})",
       "OK|-|-|-|-|allow||||"},
      {"code at the 32-bit limits", R"({"code":-2147483648})", "|-2147483648|-|-|-|||||"},
      {"time at the 64-bit limit", R"({"response":{"time":9223372036854775807}})",
       "|-|-|-|9223372036854775807|||||"},
      {"message keeps its case", R"({"stat":"ok","message":"Stat Is Lower"})",
       "ok|-|Stat Is Lower|-|-|||||"},
  };
  for (const DecodeCase& c : kCases) {
    SCOPED_TRACE(c.what);
    auto reply = DecodeDuoReply(c.body);
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    EXPECT_EQ(Fields(*reply), c.want);
  }
}

// A preauth reply lists the user's devices with what each can do.
TEST(DecodeDuoReplyTest, PreauthDevicesInOrder) {
  // The second device writes its name member as "Device" and has no capabilities, and the third
  // has null for them. Neither may cause an error or drop the device from the list.
  auto reply = DecodeDuoReply(
      R"({"stat":"OK","response":{"result":"auth","devices":[)"
      R"({"device":"DPFZRS9FB0D46QFTM891","type":"phone","capabilities":["auto","push","sms","phone"]},)"
      R"({"Device":"DHEKH0JJIYC1LX3AZWO4","type":"token"},)"
      R"({"device":"DP2","capabilities":null}]}})");
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  // Fatal, because the lines below index into the list and would read past its end if it were
  // shorter.
  ASSERT_EQ(reply->devices.size(), 3u);
  EXPECT_EQ(reply->devices[0].device, "DPFZRS9FB0D46QFTM891");
  EXPECT_EQ(reply->devices[0].capabilities,
            (std::vector<std::string>{"auto", "push", "sms", "phone"}));
  EXPECT_EQ(reply->devices[1].device, "DHEKH0JJIYC1LX3AZWO4");
  EXPECT_TRUE(reply->devices[1].capabilities.empty());
  EXPECT_EQ(reply->devices[2].device, "DP2");
}

TEST(DecodeDuoReplyTest, BodiesThatAreNoReplyFailWithTheReadersError) {
  // The first rows fail in the JSON parser, the others in the check of types and ranges. Those
  // name the member in the reader's own spelling, such as Message_Detail for "message_detail", and
  // a bad list element is reported under the name of its list. The numbers 2147483648 and
  // 9223372036854775808 lie one past the largest 32-bit and 64-bit values; they are refused and
  // not wrapped, just as 1.5 is refused and not cut to 1.
  constexpr DecodeCase kCases[] = {
      {"empty body", "", "[json.exception.parse_error.101] parse error at line 1, column 1: "},
      {"HTML page", "<html><body>Bad gateway</body></html>",
       "[json.exception.parse_error.101] parse error at line 1, column 1: "},
      {"truncated object", R"({"stat":"OK")", "[json.exception.parse_error.101] parse error"},
      {"array", R"([{"stat":"OK"}])", "json: cannot read array value into the reply object"},
      {"text", R"("OK")", "json: cannot read string value into the reply object"},
      {"number", "200", "json: cannot read number value into the reply object"},
      {"stat a number", R"({"stat":1})",
       "json: cannot read number value into member Stat of type string"},
      {"message a bool", R"({"stat":"FAIL","message":true})",
       "json: cannot read boolean value into member Message of type string"},
      {"detail an object", R"({"message_detail":{}})",
       "json: cannot read object value into member Message_Detail of type string"},
      {"code a text", R"({"code":"40002"})",
       "json: cannot read string value into member Code of type int32"},
      {"code beyond 32 bits", R"({"code":2147483648})",
       "json: cannot read number 2147483648 into member Code of type int32"},
      {"code below 32 bits", R"({"code":-2147483649})",
       "json: cannot read number -2147483649 into member Code of type int32"},
      {"code a fraction", R"({"code":1.5})",
       "json: cannot read number 1.5 into member Code of type int32"},
      {"response a text", R"({"stat":"OK","response":"allow"})",
       "json: cannot read string value into member Response of type object"},
      {"result a number", R"({"stat":"OK","response":{"result":1}})",
       "json: cannot read number value into member Result of type string"},
      {"txid an array", R"({"response":{"txid":[]}})",
       "json: cannot read array value into member Txid of type string"},
      {"time a text", R"({"response":{"time":"now"}})",
       "json: cannot read string value into member Time of type int64"},
      {"time beyond 64 bits", R"({"response":{"time":9223372036854775808}})",
       "json: cannot read number 9223372036854775808 into member Time of type int64"},
      {"devices an object", R"({"response":{"devices":{}}})",
       "json: cannot read object value into member Devices of type array"},
      {"a device a text", R"({"response":{"devices":["DP1"]}})",
       "json: cannot read string value into member Devices of type object"},
      {"a capability a number", R"({"response":{"devices":[{"capabilities":[1]}]}})",
       "json: cannot read number value into member Capabilities of type string"},
  };
  for (const DecodeCase& c : kCases) {
    SCOPED_TRACE(c.what);
    auto reply = DecodeDuoReply(c.body);
    ASSERT_FALSE(reply.has_value());
    // Only as much of the text as the row gives is compared, so the parser's wording after the
    // position is left open. A text shorter than want is taken whole and fails the comparison.
    EXPECT_EQ(reply.error().Text().substr(0, std::string_view(c.want).size()), c.want);
  }
}

}  // namespace
}  // namespace quorvane::duo
