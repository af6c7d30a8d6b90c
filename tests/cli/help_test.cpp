// The help text, the version line and the help command.
#include <random>
#include <variant>

#include <gtest/gtest.h>

#include "cli/app.h"
#include "cli/program_texts.h"
#include "parse_fixture.h"

namespace quorvane::cli {
namespace {

// A failed ASSERT leaves just this helper, before std::get could throw on another outcome; the
// calling test goes on with its own checks.
void ExpectExit(const Parsed& parsed, int status) {
  ASSERT_TRUE(std::holds_alternative<Exit>(parsed.outcome));
  EXPECT_EQ(std::get<Exit>(parsed.outcome).status, status);
}

// The help switch wins wherever it stands: over -v on either side, and over the help command, so
// "-h help foo" gives the help text and no complaint about the topic foo. In "-c x help" the x is
// taken as the value of -c, which leaves help as the command.
constexpr Args kHelpCases[] = {
    {"-h"},
    {"--help"},
    {"-help"},
    {"--h"},
    {"-h=true"},
    {"help"},
    {"h"},
    {"-h", "-v"},
    {"-v", "--h=1"},
    {"-c", "x", "help"},
    {"-h", "help", "foo"},
    {"-h", "--", "x"},
};

TEST(HelpTest, HelpSwitchAndHelpCommandWriteTheHelp) {
  for (const Args& args : kHelpCases) {
    SCOPED_TRACE(Trace(args));
    Parsed parsed = ParseArgs(args);
    ExpectExit(parsed, 0);
    EXPECT_EQ(parsed.out, testing::HelpText());
    EXPECT_EQ(parsed.err, "");
  }
}

struct DefaultCase {
  const char* env;  // nullptr: unset
  const char* config_line;
};

// An unset variable shows the built-in path, but one set to the empty string drops the "(default:
// ...)" part altogether. Other values appear quoted and escaped, so a tab or line break cannot
// split the help line.
constexpr DefaultCase kDefaultCases[] = {
    {nullptr,
     "   --config value, -c value  Path to the config file (default: \"./config.gcfg\") "
     "[$RADIUS_SERVER_CONFIG_PATH]\n"},
    {"/etc/quorvane.gcfg",
     "   --config value, -c value  Path to the config file (default: \"/etc/quorvane.gcfg\") "
     "[$RADIUS_SERVER_CONFIG_PATH]\n"},
    {"", "   --config value, -c value  Path to the config file [$RADIUS_SERVER_CONFIG_PATH]\n"},
    {"a\"b\\c\td\n",
     "   --config value, -c value  Path to the config file (default: \"a\\\"b\\\\c\\td\\n\") "
     "[$RADIUS_SERVER_CONFIG_PATH]\n"},
};

TEST(HelpTest, ConfigLineShowsTheCurrentDefault) {
  for (const DefaultCase& c : kDefaultCases) {
    SCOPED_TRACE(c.env == nullptr ? "unset" : c.env);
    // Keeps unset (nullopt) apart from set but empty (""), since the two give different lines.
    Parsed parsed =
        ParseArgs({"-h"}, c.env == nullptr ? std::nullopt : std::optional<std::string>(c.env));
    EXPECT_EQ(parsed.out, testing::HelpText(c.config_line));
  }
}

// The version switch also goes before the help command: "-v help foo" writes the version line with
// status 0, although "help foo" alone ends with status 3.
constexpr Args kVersionCases[] = {{"-v"}, {"--version"}, {"-v=T"}, {"-v", "help", "foo"}};

TEST(HelpTest, VersionSwitchWritesTheVersionLine) {
  for (const Args& args : kVersionCases) {
    SCOPED_TRACE(Trace(args));
    Parsed parsed = ParseArgs(args);
    ExpectExit(parsed, 0);
    EXPECT_EQ(parsed.out, testing::kVersionLine);
    EXPECT_EQ(parsed.err, "");
  }
}

struct HelpNameCase {
  const char* program;
  const char* help_name;
};

// The name is the last element of the path the program was called by, without trailing slashes:
// "bin/q//" gives "q". An empty path gives "." and one of slashes alone gives "/".
constexpr HelpNameCase kHelpNameCases[] = {
    {"/usr/sbin/quorvane", "quorvane"},
    {"quorvane", "quorvane"},
    {"./build/radius-auth", "radius-auth"},
    {"bin/q//", "q"},
    {"", "."},
    {"//", "/"},
};

TEST(HelpTest, HelpCommandHelpNamesTheProgramAsCalled) {
  for (const HelpNameCase& c : kHelpNameCases) {
    SCOPED_TRACE(c.program);
    Parsed parsed = ParseArgs({"help", "help"}, std::nullopt, c.program);
    ExpectExit(parsed, 0);
    EXPECT_EQ(parsed.out, testing::HelpCommandHelpText(c.help_name));
    EXPECT_EQ(parsed.err, "");
  }
}

// The first argument after the command decides, so "extra" is ignored. After "--" the word h is
// still taken as the command.
constexpr Args kHelpCommandCases[] = {
    {"h", "h"}, {"help", "h"}, {"h", "help", "extra"}, {"-c", "x", "--", "h", "help"}};

TEST(HelpTest, HelpCommandOfItselfWritesItsOwnHelp) {
  for (const Args& args : kHelpCommandCases) {
    SCOPED_TRACE(Trace(args));
    Parsed parsed = ParseArgs(args);
    ExpectExit(parsed, 0);
    EXPECT_EQ(parsed.out, testing::HelpCommandHelpText("quorvane"));
  }
}

struct TopicCase {
  Args args;
  const char* err;
};

// Here too the first argument after the command is the topic: in the last case 'a b' fails,
// although a valid "help" follows it.
constexpr TopicCase kTopicCases[] = {
    {{"help", "foo"}, "No help topic for 'foo'\n"},
    {{"h", "-h"}, "No help topic for '-h'\n"},  // plain arguments from "help" on
    {{"help", "version"}, "No help topic for 'version'\n"},
    {{"help", ""}, "No help topic for ''\n"},
    {{"help", "a b", "help"}, "No help topic for 'a b'\n"},
};

TEST(HelpTest, HelpCommandOfAnythingElseEndsWithStatusThree) {
  for (const TopicCase& c : kTopicCases) {
    SCOPED_TRACE(Trace(c.args));
    Parsed parsed = ParseArgs(c.args);
    ExpectExit(parsed, 3);
    // The complaint goes to the error output alone; no help text comes with it.
    EXPECT_EQ(parsed.out, "");
    EXPECT_EQ(parsed.err, c.err);
  }
}

// Whatever the arguments, the parser ends in one of its outcomes and its output keeps its
// shape: the help text after any usage error.
TEST(ParseTest, ArbitraryArgumentsEndInAnOutcome) {
  // The seed is fixed and the standard defines the generator's sequence, so each run tries the
  // same arguments and a failure can be repeated.
  std::mt19937 random(20261220);
  // Fragments of real switches and commands, so that many rounds get past the first character
  // check; \xff is never valid in UTF-8.
  const std::string pieces[] = {"-", "--", "=", "c", "h", "v", "help", "config", "t", "\xff"};
  for (int round = 0; round < 2000; ++round) {
    // This form of ParseArgs takes the program name as the first element, which the tables above
    // leave out.
    std::vector<std::string> args = {"quorvane"};
    // Up to four arguments of up to five pieces each; a length of 0 gives an empty argument, which
    // must be handled too.
    const int count = static_cast<int>(random() % 5);
    for (int i = 0; i < count; ++i) {
      std::string arg;
      const int length = static_cast<int>(random() % 6);
      for (int j = 0; j < length; ++j) {
        if (random() % 4 == 0) {
          // About one piece in four is an arbitrary byte, NUL included, which std::string carries
          // like any other.
          arg += static_cast<char>(random() % 256);
        } else {
          arg += pieces[random() % std::size(pieces)];
        }
      }
      args.push_back(std::move(arg));
    }
    Parsed parsed = ParseArgs(args);
    if (const Error* error = std::get_if<Error>(&parsed.outcome)) {
      // After a usage error the message is looked for in the normal output, and the help text must
      // be the last thing there.
      EXPECT_TRUE(parsed.out.ends_with(testing::HelpText())) << parsed.out;
      EXPECT_NE(parsed.out.find(error->Text()), std::string::npos);
    } else if (const Exit* exit = std::get_if<Exit>(&parsed.outcome)) {
      // The two statuses seen above: 0 for help or version, 3 for an unknown help topic.
      EXPECT_TRUE(exit->status == 0 || exit->status == 3);
    }
  }
}

}  // namespace
}  // namespace quorvane::cli
