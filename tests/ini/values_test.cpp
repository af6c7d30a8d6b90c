/*
 * Pins down how ParseInt32 and ParseBool turn text into values: the accepted spellings, the limits
 * of the range and the exact wording of a refusal. Tables of inputs are run by the tests that
 * follow them, and ErrorOf turns a result into text so that an unexpected success shows as a
 * marker. The two functions differ on white space: integers ignore it at both ends, while "true "
 * is refused.
 */
#include "ini/values.h"

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace quorvane::ini {
namespace {

// The error's text, or a marker that there was none.
template <class T>
std::string ErrorOf(const std::expected<T, std::string>& result) {
  return result.has_value() ? "(no error)" : result.error();
}

struct IntCase {
  std::string_view value;
  std::int32_t number;
};

// A leading zero does not mean octal, so 030 is 30. The lowest value is written as -2147483647 - 1
// because the literal 2147483648 does not fit a 32-bit int.
constexpr IntCase kInts[] = {
    {"0", 0},
    {"030", 30},
    {"+30", 30},
    {"-030", -30},
    {" \t30\n ", 30},
    {"0x1e", 30},
    {"0x1E", 30},
    {"-0x1e", -30},
    {"0x1_e", 30},  // underscores may separate hex digits
    {"30 \t", 30},
    {"2147483647", 2147483647},
    {"-2147483648", -2147483647 - 1},
    {"0x7fffffff", 2147483647},
    {"-0x80000000", -2147483647 - 1},
};

TEST(ValuesTest, ReadsInt32) {
  for (const IntCase& c : kInts) {
    SCOPED_TRACE(c.value);
    // Equality needs a result that holds a value, so a refused input fails here as well.
    EXPECT_EQ(ParseInt32(c.value), c.number);
  }
}

struct ErrorCase {
  std::string_view value;
  std::string_view error;
};

// The quoted input has its outer blanks removed, so two blanks are reported as "". Extra
// characters are reported up to the next blank: "30 s x" names just "s". Only a lower-case x
// starts a hex number, so 0X1E is read as 0 followed by "X1E". Numbers too large even for 64 bits,
// such as 9223372036854775808 = 2^63, give the same overflow message as 2147483648, which is one
// past the 32-bit limit.
constexpr ErrorCase kIntErrors[] = {
    {"", "failed to parse \"\" as int: EOF"},
    {"  ", "failed to parse \"\" as int: EOF"},
    {"-", "failed to parse \"-\" as int: EOF"},
    {"abc", "failed to parse \"abc\" as int: expected integer"},
    {"- 3", "failed to parse \"- 3\" as int: expected integer"},
    {"\xD9\xA3", "failed to parse \"\xD9\xA3\" as int: expected integer"},  // ARABIC-INDIC THREE
    {"30s", "failed to parse \"30s\" as int: extra characters \"s\""},
    {"30 s x", "failed to parse \"30 s x\" as int: extra characters \"s\""},
    {"0X1E", "failed to parse \"0X1E\" as int: extra characters \"X1E\""},
    {"1.5", "failed to parse \"1.5\" as int: extra characters \".5\""},
    {"1_000", "failed to parse \"1_000\" as int: extra characters \"_000\""},
    {"0x1eg", "failed to parse \"0x1eg\" as int: extra characters \"g\""},
    {"30\n5", "failed to parse \"30\\n5\" as int: unexpected newline"},
    {"2147483648", "failed to parse \"2147483648\" as int: integer overflow on token 2147483648"},
    {"-2147483649",
     "failed to parse \"-2147483649\" as int: integer overflow on token -2147483649"},
    {"0x80000000", "failed to parse \"0x80000000\" as int: integer overflow on token 0x80000000"},
    {"9223372036854775808",
     "failed to parse \"9223372036854775808\" as int: integer overflow on token "
     "9223372036854775808"},
    {"-0x8000000000000001",
     "failed to parse \"-0x8000000000000001\" as int: integer overflow on token "
     "-0x8000000000000001"},
    {"0x", "failed to parse \"0x\" as int: strconv.ParseInt: parsing \"0x\": invalid syntax"},
    {"-0xg", "failed to parse \"-0xg\" as int: strconv.ParseInt: parsing \"-0x\": invalid syntax"},
    {"0x_", "failed to parse \"0x_\" as int: strconv.ParseInt: parsing \"0x_\": invalid syntax"},
    {"0x1__e",
     "failed to parse \"0x1__e\" as int: strconv.ParseInt: parsing \"0x1__e\": invalid syntax"},
};

TEST(ValuesTest, Int32ErrorsGiveTheReason) {
  for (const ErrorCase& c : kIntErrors) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ErrorOf(ParseInt32(c.value)), c.error);
  }
}

struct BoolCase {
  std::string_view value;
  bool truth;
};

// Apart from these words, only the digits 1 and 0 count as truth values; 2 and the short form "t"
// are refused below.
constexpr BoolCase kBools[] = {
    {"true", true},   {"TrUe", true}, {"YES", true},  {"on", true}, {"1", true},
    {"false", false}, {"No", false},  {"OFF", false}, {"0", false},
};

TEST(ValuesTest, ReadsTruthValuesInAnyCase) {
  for (const BoolCase& c : kBools) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseBool(c.value), c.truth);
  }
}

// The value is normally set in backquotes. One that itself contains a backquote or a newline is
// set in double quotes instead, with the newline escaped as \n.
constexpr ErrorCase kBoolErrors[] = {
    {"Maybe", "failed to parse bool `maybe`"},
    {"", "failed to parse bool ``"},
    {"t", "failed to parse bool `t`"},
    {"true ", "failed to parse bool `true `"},
    {"2", "failed to parse bool `2`"},
    {"\xC3\x84RGER", "failed to parse bool `\xC3\xA4rger`"},  // lower case beyond ASCII
    {"a`b", "failed to parse bool \"a`b\""},
    {"A\nB", "failed to parse bool \"a\\nb\""},
};

TEST(ValuesTest, BoolErrorsQuoteTheLowerCasedValue) {
  for (const ErrorCase& c : kBoolErrors) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ErrorOf(ParseBool(c.value)), c.error);
  }
}

}  // namespace
}  // namespace quorvane::ini
