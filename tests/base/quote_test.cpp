/*
 * Pins down how text is made fit for a log line or message: Quote and QuoteBackquote wrap it,
 * EscapeControls only replaces what could break or disguise a line, and QuoteRune describes a
 * single code point. Two tables of inputs and expected outputs drive the string tests, and
 * HasControls is held to agree with EscapeControls.
 */
#include "base/quote.h"

#include <string_view>

#include <gtest/gtest.h>

namespace quorvane {
namespace {

using namespace std::literals;

struct QuoteCase {
  const char* in;
  const char* q;      // %q
  const char* sharp;  // %#q
};

// The backquoted form has no escapes, so text with a backquote, a tab, a line break or a bad byte
// falls back to the double-quoted form, and both columns are then equal.
constexpr QuoteCase kQuoteCases[] = {
    {"", "\"\"", "``"},
    {"maybe", "\"maybe\"", "`maybe`"},
    {"a\"b\\c", "\"a\\\"b\\\\c\"", "`a\"b\\c`"},
    {"back`quote", "\"back`quote\"", "\"back`quote\""},
    {"tab\there", "\"tab\\there\"", "\"tab\\there\""},
    {"line\nbreak", "\"line\\nbreak\"", "\"line\\nbreak\""},
    {"nul\x01", "\"nul\\x01\"", "\"nul\\x01\""},
    {"caf\xc3\xa9", "\"caf\xc3\xa9\"", "`caf\xc3\xa9`"},
    {"bad\xff", "\"bad\\xff\"", "\"bad\\xff\""},
    {"zw\xe2\x80\x8b", "\"zw\xe2\x80\x8b\"", "`zw\xe2\x80\x8b`"},
    {"bom\xef\xbb\xbf", "\"bom\xef\xbb\xbf\"", "`bom\xef\xbb\xbf`"},
    {"nel\xc2\x85", "\"nel\\u0085\"", "\"nel\\u0085\""},
    {"rlo\xe2\x80\xae", "\"rlo\\u202e\"", "\"rlo\\u202e\""},
    {"del\x7f", "\"del\\x7f\"", "\"del\\x7f\""},
};

TEST(QuoteTest, DoubleAndBackquoteForms) {
  for (const QuoteCase& c : kQuoteCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.q);
    EXPECT_EQ(QuoteBackquote(c.in), c.sharp);
  }
}

struct EscapeCase {
  // A string_view, so that a case can hold a NUL byte: "nul\0end"sv keeps all seven bytes.
  std::string_view in;
  std::string_view out;
};

// Quotes and backslashes stay as they are. Malformed UTF-8 is escaped byte by byte: the cut
// sequence e6 9d gives \xe6\x9d.
constexpr EscapeCase kEscapeCases[] = {
    {"", ""},
    {"ann", "ann"},
    {"DOMAIN\\ann \"x\" `y`", "DOMAIN\\ann \"x\" `y`"},
    {"J\xc3\xbcrgen \xe6\x9d\x8e \xf0\x9f\x98\x80", "J\xc3\xbcrgen \xe6\x9d\x8e \xf0\x9f\x98\x80"},
    {"x\n2026/01/01 00:00:00 [Request-1] ok", "x\\n2026/01/01 00:00:00 [Request-1] ok"},
    {"cr\rtab\tbell\a", "cr\\rtab\\tbell\\a"},
    {"nul\0end"sv, "nul\\x00end"},
    {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
    {"del\x7f", "del\\x7f"},
    {"nel\xc2\x85 csi\xc2\x9b nbsp\xc2\xa0", "nel\\u0085 csi\\u009b nbsp\xc2\xa0"},
    {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
    // The bidirectional controls: embeddings and overrides, then isolates.
    {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
     "\\u202a\\u202b\\u202c\\u202d\\u202e"},
    {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
    // Their neighbours stay: U+2027, U+202F, U+2065, U+206A.
    {"\xe2\x80\xa7 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa",
     "\xe2\x80\xa7 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa"},
    {"bad\xff cut\xe6\x9d overlong\xc0\xaf", "bad\\xff cut\\xe6\\x9d overlong\\xc0\\xaf"},
    {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
};

TEST(QuoteTest, EscapeControlsKeepsPrintableTextAndEscapesTheRest) {
  for (const EscapeCase& c : kEscapeCases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(EscapeControls(c.in), c.out);
    // HasControls must be true exactly when escaping changes the text.
    EXPECT_EQ(HasControls(c.in), c.in != c.out);
  }
}

TEST(QuoteTest, RuneForm) {
  // At least four hex digits, then the character only if it is printable: U+007F and U+00A0 stand
  // alone.
  EXPECT_EQ(QuoteRune(U'1'), "U+0031 '1'");
  EXPECT_EQ(QuoteRune(U':'), "U+003A ':'");
  EXPECT_EQ(QuoteRune(U'\u20ac'), "U+20AC '\xe2\x82\xac'");
  EXPECT_EQ(QuoteRune(0x7F), "U+007F");
  EXPECT_EQ(QuoteRune(0x1F600), "U+1F600 '\xf0\x9f\x98\x80'");
  EXPECT_EQ(QuoteRune(0x00A0), "U+00A0");
}

}  // namespace
}  // namespace quorvane
