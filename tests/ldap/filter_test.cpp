/*
 * Checks the compiler that turns a textual LDAP filter into BER octets, and the escaper that makes
 * a name fit to stand as a value inside such a filter. Constant tables drive the tests: one pairs
 * filters with the expected octets, one pairs malformed filters with the expected message, and one
 * pairs raw names with their escaped form. The escape table is used twice, first on the escaper
 * alone and then with its output fed to the compiler, so the two functions are also held to agree
 * with each other. The tests share nothing but these constants, so they can run in any order.
 */
#include "ldap/filter.h"

#include <gtest/gtest.h>

#include <string>

#include "support/hex.h"
#include "ldap/result.h"

namespace quorvane::ldap {
namespace {

using testing::Hex;
using testing::Unhex;

// The octets are written in groups for reading. In a309 0402636e 0403616e6e the outer length 9 is
// 4 octets for the attribute plus 5 for the value. A substring part is tagged by place: 80 first,
// 81 middle, 82 last. So a*b*c holds three parts of 3 octets (3009), and 4 + 2 + 9 gives the outer
// 0f. Doubled parentheses add no octets.
struct CompileCase {
  std::string_view filter;
  std::string_view hex;  // RFC 4511 section 4.5.1.7 Filter
};

// cn = 636e, "ann" = 616e6e; a3 equality, a4 substrings, 87 present, a5/a6 >= <=, a8 approx,
// a9 extensible, a0/a1/a2 and/or/not. Where ldapsearch (OpenLDAP 2.5) accepts the same filter,
// it sends the same octets.
constexpr CompileCase kCompiled[] = {
    {"(cn=ann)", "a309 0402636e 0403616e6e"},
    {"(cn=)", "a306 0402636e 0400"},
    {"(cn=*)", "8702 636e"},
    {"(cn=a*b*c)", "a40f 0402636e 3009 800161 810162 820163"},
    {"(cn=a*)", "a409 0402636e 3003 800161"},
    {"(cn=*a)", "a409 0402636e 3003 820161"},
    {"(cn=*a**b*)", "a40c 0402636e 3006 810161 810162"},  // empty parts are left out
    {"(cn=**)", "a406 0402636e 3000"},
    {"(age>=3)", "a508 0403616765 040133"},
    {"(age<=3)", "a608 0403616765 040133"},
    {"(cn~=ann)", "a809 0402636e 0403616e6e"},
    {"(cn>a=b)", "a309 0404636e3e61 040162"},  // ">" without "=" belongs to the attribute
    {"(cn=a=b>=c)", "a30c 0402636e 0406613d623e3d63"},
    {"(cn=(x)", "a308 0402636e 04022878"},
    {"(cn:caseExactMatch:=Ann)", "a919 810e6361736545786163744d61746368 8202636e 8303416e6e"},
    {"(cn:=ann)", "a909 8202636e 8303616e6e"},
    {"(cn:dn:=ann)", "a90c 8202636e 8303616e6e 8401ff"},
    {"(cn:dn:2.4.8:=x)", "a911 8105322e342e38 8202636e 830178 8401ff"},
    {"(:dn:2.4.8:=x)", "a90d 8105322e342e38 830178 8401ff"},
    {"(:2.4.8:=*)", "a90a 8105322e342e38 83012a"},  // "*" is a plain value here
    {"(cn>=*)", "a507 0402636e 04012a"},
    {"(&)", "a000"},
    {"(|)", "a100"},
    {"(!(cn=a))", "a209 a3070402636e040161"},
    {"(!(!(cn=a)))", "a20b a209 a3070402636e040161"},
    {"(&(cn=a)(!(sn=b)))", "a014 a3070402636e040161 a209 a3070402736e040162"},
    {"(|(cn=a)(&)(|))", "a10d a3070402636e040161 a000 a100"},
    {"((cn=a))", "a307 0402636e 040161"},
    {"(&((cn=a))(sn=b))", "a012 a3070402636e040161 a3070402736e040162"},
    // Escapes, in either case, stand for octets; an escaped "*" is no wildcard.
    {"(cn=a\\2a\\28\\29\\5C\\00)", "a30c 0402636e 0406612a28295c00"},
    {"(cn=\\2A*)", "a409 0402636e 3003 80012a"},
    {"(cn=\\c3\\A9)", "a308 0402636e 0402c3a9"},
    {"(cn:=\\2a)", "a907 8202636e 83012a"},
    // Non-ASCII and U+FFFD are characters like any other; the attribute is taken as written.
    {"(cn=\xc3\xa9)", "a308 0402636e 0402c3a9"},
    {"(cn=\xef\xbf\xbd)", "a309 0402636e 0403efbfbd"},
    {"(c\\6e=x)", "a309 0404635c3665 040178"},
};

TEST(CompileFilterTest, CompilesEveryFormToItsBer) {
  for (const CompileCase& c : kCompiled) {
    SCOPED_TRACE(c.filter);
    auto compiled = CompileFilter(c.filter);
    ASSERT_TRUE(compiled.has_value()) << compiled.error().Text();
    // The expected text goes through Unhex and Hex so that both sides have the same spelling, and
    // a mismatch prints as readable hex.
    EXPECT_EQ(Hex(*compiled), Hex(Unhex(c.hex)));
  }
}

// The message is only the detail part; the test puts the result code text in front of it.
struct ErrorCase {
  std::string_view filter;
  std::string_view message;
};

// Positions count octets from 0, not characters: in (cn=\xc3\xa9\xa9) the stray octet is at 6,
// after a two-octet character at 4. An escape, however, is measured in characters: a backslash
// before a lone two-octet character is "missing", while \4 followed by that character has its two
// and is "invalid". Input that stops inside an escape is reported as an unexpected end, but an
// ill-formed octet met before the end is reported first.
constexpr ErrorCase kErrors[] = {
    {"", "ldap: filter does not start with an '('"},
    {"cn=ann", "ldap: filter does not start with an '('"},
    {" (cn=ann)", "ldap: filter does not start with an '('"},
    {"(", "ldap: unexpected end of filter"},
    {"(cn", "ldap: unexpected end of filter"},
    {"(cn=ann", "ldap: unexpected end of filter"},
    {"(cn=\\4", "ldap: unexpected end of filter"},
    {"(&", "ldap: unexpected end of filter"},
    {"(&(cn=a)", "ldap: unexpected end of filter"},
    {"(!", "ldap: unexpected end of filter"},
    {"(!(cn=a)", "ldap: unexpected end of filter"},
    {"((cn=a)", "ldap: unexpected end of filter"},
    {"(cn=a))", "ldap: finished compiling filter with extra at end: )"},
    {"(cn=a)(sn=b)", "ldap: finished compiling filter with extra at end: (sn=b)"},
    {"(cn=a) ", "ldap: finished compiling filter with extra at end:  "},
    {"(&(cn=a))x\xff", "ldap: finished compiling filter with extra at end: x\xff"},
    {"(cn=\xff)", "ldap: error reading rune at position 4"},
    {"(\xc3)", "ldap: error reading rune at position 1"},
    {"(cn=\xc3\xa9\xa9)", "ldap: error reading rune at position 6"},
    {"(c\xed\xa0\x80=a)", "ldap: error reading rune at position 2"},  // a surrogate
    {"(cn=\xff", "ldap: error reading rune at position 4"},
    {"(&(cn=a)\xff)", "ldap: error reading rune at position 8"},
    {"()", "ldap: error parsing filter"},
    {"(cn)", "ldap: error parsing filter"},
    {"(cn>a)", "ldap: error parsing filter"},
    {"(cn:dn)", "ldap: error parsing filter"},
    {"(cn:rule)", "ldap: error parsing filter"},
    {"(!)", "ldap: error parsing filter"},
    {"(!cn=a)", "ldap: error parsing filter"},
    {"(!(cn=a)(sn=b))", "ldap: error parsing filter"},
    {"(&x)", "ldap: error parsing filter"},
    {"((cn=a)x)", "ldap: error parsing filter"},
    {"(cn=\\4)", "ldap: missing characters for escape in filter"},
    {"(cn=\\)", "ldap: missing characters for escape in filter"},
    {"(cn=\\\xc3\xa9)", "ldap: missing characters for escape in filter"},
    {"(cn=a\\*b)", "ldap: missing characters for escape in filter"},
    {"(cn:=x\\2)", "ldap: missing characters for escape in filter"},
    {"(cn=\\zz)", "ldap: invalid characters for escape in filter"},
    {"(cn=\\4g)", "ldap: invalid characters for escape in filter"},
    {"(cn=\\4\xc3\xa9)", "ldap: invalid characters for escape in filter"},
    {"(cn=*\\g0*)", "ldap: invalid characters for escape in filter"},
    {"(cn>=\\ 1)", "ldap: invalid characters for escape in filter"},
};

TEST(CompileFilterTest, EveryErrorIsAFilterCompileError) {
  for (const ErrorCase& c : kErrors) {
    SCOPED_TRACE(c.filter);
    auto compiled = CompileFilter(c.filter);
    // The streamed value is evaluated only when the assertion fails, which is when a compiled
    // filter exists to be read.
    ASSERT_FALSE(compiled.has_value()) << Hex(*compiled);
    EXPECT_EQ(
        compiled.error().Text(),
        std::string(R"(LDAP Result Code 201 "Filter Compile Error": )") + std::string(c.message));
    // The typed error must be reachable inside the general one, so callers can test its code
    // instead of parsing text. Its message lacks the prefix that Text() adds.
    const ResultError* result = compiled.error().Find<ResultError>();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->code, kErrorFilterCompile);
    EXPECT_EQ(result->message, c.message);
  }
}

// Nesting depth is set by the input, so a compiler using call stack for each level could run out
// of it here.
TEST(CompileFilterTest, DeepNestingNeitherCrashesNorFails) {
  constexpr int kDepth = 5000;
  std::string filter;
  for (int i = 0; i < kDepth; ++i) filter += "(!";
  filter += "(cn=a)";
  filter += std::string(kDepth, ')');
  auto compiled = CompileFilter(filter);
  ASSERT_TRUE(compiled.has_value()) << compiled.error().Text();
  // Each "not" puts its header before its content, so the innermost item is the tail: 2 + 4 + 3 =
  // 9 octets. Comparing just these avoids spelling out the outer headers, whose lengths outgrow
  // one octet.
  EXPECT_EQ(Hex(compiled->substr(compiled->size() - 9)), "a3070402636e040161");

  // With no closing parenthesis at all, the error arises at full depth and must still come back as
  // an ordinary result.
  auto unclosed = CompileFilter(std::string(kDepth, '('));
  ASSERT_FALSE(unclosed.has_value());
  EXPECT_EQ(unclosed.error().Text(),
            R"(LDAP Result Code 201 "Filter Compile Error": ldap: unexpected end of filter)");
}

struct EscapeCase {
  std::string_view name;
  std::string_view escaped;
};

// The name holding a NUL is given an explicit length, since a plain literal would end at that
// octet. In an ill-formed sequence each octet is escaped separately, while well-formed characters
// beside it stay as they are.
constexpr EscapeCase kEscapes[] = {
    {"ann", "ann"},
    {"", ""},
    {"a*", "a\\2a"},
    {"(cn=x)", "\\28cn=x\\29"},
    {"a\\b", "a\\5cb"},
    {std::string_view("a\0b", 3), "a\\00b"},
    {"{{username}}", "{{username}}"},
    {"J\xc3\xb6rg \xe6\x97\xa5\xf0\x9f\x98\x80", "J\xc3\xb6rg \xe6\x97\xa5\xf0\x9f\x98\x80"},
    {"\xef\xbf\xbd", "\xef\xbf\xbd"},          // U+FFFD itself is well formed
    {"\xff\xfe", "\\ff\\fe"},                  // never UTF-8
    {"x\xc3", "x\\c3"},                        // cut short
    {"\xc0\xaf", "\\c0\\af"},                  // overlong "/"
    {"\xed\xa0\x80", "\\ed\\a0\\80"},          // surrogate
    {"\xf4\x90\x80\x80", "\\f4\\90\\80\\80"},  // beyond U+10FFFF
    {"\xc3\xa9\xa9", "\xc3\xa9\\a9"},          // a stray continuation octet
};

TEST(EscapeFilterValueTest, EscapesSpecialAndIllFormedOctetsOnly) {
  for (const EscapeCase& c : kEscapes) {
    // The trace shows hex because some names hold a NUL or octets that are not UTF-8.
    SCOPED_TRACE(Hex(c.name));
    EXPECT_EQ(EscapeFilterValue(c.name), c.escaped);
  }
}

TEST(EscapeFilterValueTest, AnEscapedNameIsMatchedLiterally) {
  // Whatever the user name, the item stays an equality match for exactly its octets.
  for (const EscapeCase& c : kEscapes) {
    SCOPED_TRACE(Hex(c.name));
    auto compiled = CompileFilter("(uid=" + EscapeFilterValue(c.name) + ")");
    ASSERT_TRUE(compiled.has_value()) << compiled.error().Text();
    std::string expected = Unhex("a3");
    // The 7 is 5 octets for the attribute (04 03 "uid") plus 2 for the value's tag and length, so
    // "ann" gives 10. A single length octet holds up to 127, which limits names in this table to
    // 120 octets.
    expected += static_cast<char>(7 + c.name.size());
    expected += Unhex("0403") + "uid" + Unhex("04");
    expected += static_cast<char>(c.name.size());
    expected += c.name;
    EXPECT_EQ(Hex(*compiled), Hex(expected));
  }
}

}  // namespace
}  // namespace quorvane::ldap
