// How options are read: one dash or two, values after "=" or in the next argument, switches,
// the end of the options, the usage errors and their texts.
#include <variant>

#include <gtest/gtest.h>

#include "cli/app.h"
#include "cli/program_texts.h"
#include "parse_fixture.h"

namespace quorvane::cli {
namespace {

// A row passes only if parsing gives Values with both switches off and nothing written, so a row
// that turns a switch on or fails to parse belongs in another table. Slots of args that a row
// leaves out are nullptr, which marks where its arguments end.
struct ReadCase {
  Args args;
  const char* config;
  const char* rest;  // the plain arguments, each between brackets
};

// A lone "-" is a plain argument and stays in the rest, while the first "--" is dropped and ends
// the options: "-c x -- -- -y" leaves [--][-y]. An option after the first plain argument is not
// read, so "serve -c x" keeps the default config. A repeated option keeps its last value, and only
// the first "=" splits, so "--config=a=b" gives "a=b".
constexpr ReadCase kReadCases[] = {
    {{}, "./config.gcfg", ""},
    {{"-c", "a"}, "a", ""},
    {{"--c", "a"}, "a", ""},
    {{"-config", "a"}, "a", ""},
    {{"--config", "a"}, "a", ""},
    {{"-c=a"}, "a", ""},
    {{"--config=a=b"}, "a=b", ""},
    {{"-c="}, "", ""},
    {{"-c", ""}, "", ""},
    {{"-c", "-h"}, "-h", ""},  // the next argument, whatever it is
    {{"-c", "--"}, "--", ""},
    {{"-c", "a", "-c", "b"}, "b", ""},
    {{"--c", "a", "-c=b"}, "b", ""},  // one form, whatever the dashes
    {{"serve", "-c", "x"}, "./config.gcfg", "[serve][-c][x]"},
    {{"-c", "a", "serve", "-c", "x"}, "a", "[serve][-c][x]"},
    {{"-", "-c", "x"}, "./config.gcfg", "[-][-c][x]"},
    {{"--", "-c", "x"}, "./config.gcfg", "[-c][x]"},
    {{"-c", "x", "--", "--", "-y"}, "x", "[--][-y]"},
    {{"", "-c", "x"}, "./config.gcfg", "[][-c][x]"},
    {{"-h=false", "--version=0", "serve"}, "./config.gcfg", "[serve]"},
    {{"-v", "-v=false"}, "./config.gcfg", ""},
};

TEST(OptionsTest, ReadsValuesUpToThePlainArguments) {
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE(Trace(c.args));
    Parsed parsed = ParseArgs(c.args);
    // get_if gives nullptr when parsing ended in another outcome, so the row fails with its trace
    // instead of throwing.
    const Values* values = std::get_if<Values>(&parsed.outcome);
    ASSERT_NE(values, nullptr);
    // The value is filed under the long name, also for rows that wrote -c.
    EXPECT_EQ(values->texts.at("config"), c.config);
    EXPECT_FALSE(values->switches.at("help"));
    EXPECT_FALSE(values->switches.at("version"));
    EXPECT_EQ(Bracketed(values->args), c.rest);
    EXPECT_EQ(parsed.out, "");
    EXPECT_EQ(parsed.err, "");
  }
}

struct TruthCase {
  const char* word;
  bool on;
};

// Three spellings of each word are taken, beside the single letters and digits. Another mix such
// as "tRUE" is an error, as kUsageErrorCases shows.
constexpr TruthCase kTruthCases[] = {
    {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},   {"true", true},   {"True", true},
    {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
};

TEST(OptionsTest, SwitchTakesTruthValuesAfterEquals) {
  for (const TruthCase& c : kTruthCases) {
    SCOPED_TRACE(c.word);
    const std::string arg = std::string("--version=") + c.word;
    // Since arg is a std::string, this picks the overload that takes the whole command line, so
    // the program's name has to be given here.
    Parsed parsed = ParseArgs({"quorvane", arg});
    if (c.on) {
      // A switch that is on ends the run with status 0 and the version line. One that is off is
      // merely recorded, and parsing goes on to give Values.
      ASSERT_TRUE(std::holds_alternative<Exit>(parsed.outcome));
      EXPECT_EQ(std::get<Exit>(parsed.outcome).status, 0);
      EXPECT_EQ(parsed.out, testing::kVersionLine);
    } else {
      ASSERT_TRUE(std::holds_alternative<Values>(parsed.outcome));
      EXPECT_FALSE(std::get<Values>(parsed.outcome).switches.at("version"));
      EXPECT_EQ(parsed.out, "");
    }
  }
}

struct EnvCase {
  const char* env;  // nullptr: unset
  Args args;
  const char* config;
};

// The command line goes before the environment, and the environment before the built-in default. A
// variable set to nothing still counts, so it gives "" and not "./config.gcfg".
constexpr EnvCase kEnvCases[] = {
    {nullptr, {}, "./config.gcfg"},
    {"/etc/quorvane.gcfg", {}, "/etc/quorvane.gcfg"},
    {"", {}, ""},  // set, though empty
    {"/etc/quorvane.gcfg", {"--config", "b"}, "b"},
    {"", {"-c", "b"}, "b"},
};

TEST(OptionsTest, EnvironmentGivesTheDefaultAndTheCommandLineWins) {
  for (const EnvCase& c : kEnvCases) {
    SCOPED_TRACE(c.env == nullptr ? "unset" : c.env);
    // A std::string must not be built from a null pointer, so the unset row becomes nullopt before
    // the call.
    Parsed parsed =
        ParseArgs(c.args, c.env == nullptr ? std::nullopt : std::optional<std::string>(c.env));
    ASSERT_TRUE(std::holds_alternative<Values>(parsed.outcome));
    EXPECT_EQ(std::get<Values>(parsed.outcome).texts.at("config"), c.config);
  }
}

struct UsageErrorCase {
  Args args;
  const char* message;
};

// Messages name the option with one dash and without its value, so "--foo" and "-foo=bar" both
// report -foo. Reading stops at the first bad argument: in "-c a -x --config b" the second form of
// config is never reached, and -x is what gets reported. A bad switch value is quoted with
// escapes, so the four characters "1\" appear as "\"1\\\"".
constexpr UsageErrorCase kUsageErrorCases[] = {
    {{"--foo"}, "flag provided but not defined: -foo"},
    {{"-foo=bar"}, "flag provided but not defined: -foo"},
    {{"-C", "x"}, "flag provided but not defined: -C"},
    {{"-c", "a", "-x", "--config", "b"}, "flag provided but not defined: -x"},
    {{"-h", "--foo"}, "flag provided but not defined: -foo"},  // before the help
    {{"-c"}, "flag needs an argument: -c"},
    {{"--config"}, "flag needs an argument: -config"},
    {{"-c", "a", "--config"}, "flag needs an argument: -config"},
    {{"---x"}, "bad flag syntax: ---x"},
    {{"---"}, "bad flag syntax: ---"},
    {{"--=x"}, "bad flag syntax: --=x"},
    {{"-=x"}, "bad flag syntax: -=x"},
    {{"-="}, "bad flag syntax: -="},
    {{"-h=maybe"}, "invalid boolean value \"maybe\" for -h: parse error"},
    {{"--version="}, "invalid boolean value \"\" for -version: parse error"},
    {{"-help=tRUE"}, "invalid boolean value \"tRUE\" for -help: parse error"},
    {{"-v=\"1\\\""}, "invalid boolean value \"\\\"1\\\\\\\"\" for -v: parse error"},
};

TEST(OptionsTest, UsageErrorWritesMessageAndHelp) {
  for (const UsageErrorCase& c : kUsageErrorCases) {
    SCOPED_TRACE(Trace(c.args));
    Parsed parsed = ParseArgs(c.args);
    ASSERT_TRUE(std::holds_alternative<Error>(parsed.outcome));
    EXPECT_EQ(std::get<Error>(parsed.outcome).Text(), c.message);
    // The error's own text lacks the "Incorrect Usage. " prefix, which is added on output. Both
    // message and help go to standard output, with a blank line between them.
    EXPECT_EQ(parsed.out,
              "Incorrect Usage. " + std::string(c.message) + "\n\n" + testing::HelpText());
    EXPECT_EQ(parsed.err, "");
  }
}

// Using both names is the error, whatever the values and even if one turns the switch off. The
// message puts the short name first. In the row with --foo the pair was complete before the bad
// argument, so the pair is reported; in the last row help is reported though -v came first.
constexpr UsageErrorCase kTwoFormsCases[] = {
    {{"-c", "a", "--config", "b"}, "Cannot use two forms of the same flag: c config"},
    {{"--c=a", "-config=b"}, "Cannot use two forms of the same flag: c config"},
    {{"-h", "--help"}, "Cannot use two forms of the same flag: h help"},
    {{"-version", "-v=false"}, "Cannot use two forms of the same flag: v version"},
    // Checked on what was read before a bad argument, and before it; options in listed order.
    {{"-c", "a", "--config", "b", "--foo"}, "Cannot use two forms of the same flag: c config"},
    {{"-v", "--version", "-h", "--help"}, "Cannot use two forms of the same flag: h help"},
};

TEST(OptionsTest, BothFormsOfOneOptionWriteMessageAndHelp) {
  for (const UsageErrorCase& c : kTwoFormsCases) {
    SCOPED_TRACE(Trace(c.args));
    Parsed parsed = ParseArgs(c.args);
    ASSERT_TRUE(std::holds_alternative<Error>(parsed.outcome));
    EXPECT_EQ(std::get<Error>(parsed.outcome).Text(), c.message);
    // Unlike the other usage errors, this one has no prefix and no blank line before the help.
    EXPECT_EQ(parsed.out, std::string(c.message) + "\n" + testing::HelpText());
    EXPECT_EQ(parsed.err, "");
  }
}

}  // namespace
}  // namespace quorvane::cli
