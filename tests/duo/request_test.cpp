// The signed Duo request, piece by piece and whole. Expected signatures and Base64 values were
// computed apart from this code (Python's hmac, hashlib and base64 modules).
#include "duo/request.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace quorvane::duo {
namespace {

using std::chrono::system_clock;

system_clock::time_point At(long long seconds, int millis = 0) {
  return system_clock::time_point(std::chrono::seconds(seconds) +
                                  std::chrono::milliseconds(millis));
}

constexpr std::string_view kIKey = "DIFAKEINTEGRATIONKEY";
constexpr std::string_view kSKey = "fake-duo-secret-key-0123456789abcdefghij";

struct DateCase {
  long long seconds;
  int millis;
  const char* want;
};

TEST(DuoDateTest, Rfc2822InUtcWithEnglishNames) {
  constexpr DateCase kCases[] = {
      {0, 0, "Thu, 01 Jan 1970 00:00:00 +0000"},
      {1345570158, 999, "Tue, 21 Aug 2012 17:29:18 +0000"},  // fractions are dropped
      {951782400, 0, "Tue, 29 Feb 2000 00:00:00 +0000"},
      {1709251199, 0, "Thu, 29 Feb 2024 23:59:59 +0000"},
      {2147483648, 0, "Tue, 19 Jan 2038 03:14:08 +0000"},  // past 32-bit seconds
  };
  for (const DateCase& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DuoDate(At(c.seconds, c.millis)), c.want);
  }
}

struct FormCase {
  const char* what;
  DuoParams params;
  const char* want;
};

TEST(DuoFormEncodeTest, SortedPairsWithTheUnreservedSetKept) {
  const FormCase cases[] = {
      {"none", {}, ""},
      {"push",
       {{"username", "ann"}, {"factor", "push"}, {"device", "auto"}},
       "device=auto&factor=push&username=ann"},
      {"unreserved kept", {{"u", "AZaz09-_.~"}}, "u=AZaz09-_.~"},
      {"blank as plus, plus encoded", {{"u", "a b+c"}}, "u=a+b%2Bc"},
      {"reserved and controls",
       {{"u", "!*'();:@&=$,/?#[]%\t\n"}},
       "u=%21%2A%27%28%29%3B%3A%40%26%3D%24%2C%2F%3F%23%5B%5D%25%09%0A"},
      {"bytes above 0x7f upper-case hex", {{"u", "\xc3\xa9\xff"}}, "u=%C3%A9%FF"},
      {"empty value", {{"username", ""}}, "username="},
      {"names encoded too", {{"a b", "1"}}, "a+b=1"},
      {"values of a name sorted", {{"k", "b"}, {"k", "a"}, {"j", "z"}}, "j=z&k=a&k=b"},
      {"byte order, capitals first", {{"b", "1"}, {"B", "2"}, {"a", "3"}}, "B=2&a=3&b=1"},
      {"byte order above 0x7f", {{"\xc3", "1"}, {"z", "2"}}, "z=2&%C3=1"},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DuoFormEncode(c.params), c.want);
  }
}

struct SignedTextCase {
  const char* what;
  const char* method;
  const char* host;
  const char* form;
  const char* want;
};

TEST(DuoSignedTextTest, FiveLinesWithHostLowerAndBlanksAsPercent20) {
  constexpr SignedTextCase kCases[] = {
      {"check call ends with a line feed", "GET", "api-fake.example.test", "",
       "D\nGET\napi-fake.example.test\n/p\n"},
      {"host lower-cased, method upper-cased", "post", "API-Fake.Example.TEST:8443", "a=b",
       "D\nPOST\napi-fake.example.test:8443\n/p\na=b"},
      {"plus becomes %20, %2B stays", "POST", "h", "u=a+b%2Bc+", "D\nPOST\nh\n/p\nu=a%20b%2Bc%20"},
  };
  for (const SignedTextCase& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DuoSignedText("D", c.method, c.host, "/p", c.form), c.want);
  }
}

TEST(DuoSignatureTest, HmacSha1AsLowerCaseHex) {
  // RFC 2202 test case 2.
  EXPECT_EQ(DuoSignature("Jefe", "what do ya want for nothing?"),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(DuoSignature(kSKey,
                         "Tue, 21 Aug 2012 17:29:18 +0000\nGET\napi-fake.example.test\n"
                         "/auth/v2/check\n"),
            "b4ec661d55458bcc64bdef6012edb23a181102cd");
}

struct AuthorizationCase {
  const char* ikey;
  const char* want;
};

TEST(DuoAuthorizationTest, BasicWithStandardBase64) {
  constexpr AuthorizationCase kCases[] = {
      {"", "Basic OnM="}, {"f", "Basic Zjpz"}, {"fo", "Basic Zm86cw=="}, {"foo", "Basic Zm9vOnM="}};
  for (const AuthorizationCase& c : kCases) {
    SCOPED_TRACE(c.ikey);
    EXPECT_EQ(DuoAuthorization(c.ikey, "s"), c.want);
  }
}

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(BuildDuoRequestTest, CheckCallIsASignedGetWithoutQueryOrBody) {
  const DuoRequest r = BuildDuoRequest(kIKey, kSKey, "api-fake.example.test", "GET",
                                       "/auth/v2/check", {}, At(1345570158));
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.url, "https://api-fake.example.test/auth/v2/check");
  EXPECT_EQ(r.headers,
            (Headers{{"Date", "Tue, 21 Aug 2012 17:29:18 +0000"},
                     {"Authorization",
                      "Basic RElGQUtFSU5URUdSQVRJT05LRVk6YjRlYzY2MWQ1NTQ1OGJjYzY0YmRlZjYwMTJlZGIy"
                      "M2ExODExMDJjZA=="},
                     {"User-Agent", "Kivrel_Radius_Server"}}));
  EXPECT_EQ(r.body, "");
}

TEST(BuildDuoRequestTest, PushCallIsASignedFormPostWithTheHostAsWritten) {
  const DuoRequest r = BuildDuoRequest(
      kIKey, kSKey, "LocalHost:8443", "POST", "/auth/v2/auth",
      {{"device", "auto"}, {"factor", "push"}, {"username", "ann o'hara+test\xc3\xa9"}},
      At(1345570158));
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "https://LocalHost:8443/auth/v2/auth");
  EXPECT_EQ(r.headers,
            (Headers{{"Date", "Tue, 21 Aug 2012 17:29:18 +0000"},
                     {"Authorization",
                      "Basic RElGQUtFSU5URUdSQVRJT05LRVk6MDM4ZWNhZjk5MGU0YzYzOTJiOGQ5ZTNmNTE0MjE1"
                      "M2I3MGExYzIzMw=="},
                     {"User-Agent", "Kivrel_Radius_Server"},
                     {"Content-Type", "application/x-www-form-urlencoded"}}));
  EXPECT_EQ(r.body, "device=auto&factor=push&username=ann+o%27hara%2Btest%C3%A9");
}

}  // namespace
}  // namespace quorvane::duo
