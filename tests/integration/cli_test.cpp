// The command line of the server binary: what reaches standard output and standard error, and
// the exit status, for help, version, usage errors and the choice of the configuration path.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/program_texts.h"
#include "support/capture.h"
#include "support/process.h"

namespace quorvane::testing {
namespace {

constexpr const char* kConfigVariable = "RADIUS_SERVER_CONFIG_PATH";

// Runs the binary in an empty directory, so that even "./config.gcfg" is missing there.
// `config_env` is the value of the variable, nullptr for unset.
class CommandLineTest : public ::testing::Test {
 protected:
  // Runs the binary once and returns its output and exit status. Tests that leave out `config_env`
  // run with the variable unset.
  ProcessResult Quorvane(std::vector<std::string> args, const char* config_env = nullptr) {
    ProcessOptions options;
    options.args = std::move(args);
    // Unset and empty have to stay distinct: with the variable unset the server falls back to
    // "./config.gcfg", while an empty one makes the path empty.
    options.env[kConfigVariable] =
        config_env == nullptr ? std::nullopt : std::optional<std::string>(config_env);
    options.cwd = dir_.Path();
    return RunQuorvane(options);
  }

  // GoogleTest builds a new fixture for each test, so tests do not share this directory, though
  // the runs within one test do.
  TempDir dir_;
};

// The brackets show where one argument ends and the next begins: {"-c", "a"} becomes "[-c][a]",
// and no arguments give an empty text.
std::string Joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text.append("[").append(arg).append("]");
  return text;
}

struct OutputCase {
  std::vector<std::string> args;
  std::string out;
};

TEST_F(CommandLineTest, HelpAndVersionWriteToStandardOutputOnly) {
  // Help wins over version when both are asked for, and "help help" describes the help command
  // instead of the program.
  const OutputCase cases[] = {
      {{"-h"}, HelpText()},
      {{"--help"}, HelpText()},
      {{"help"}, HelpText()},
      {{"h"}, HelpText()},
      {{"-h", "-v"}, HelpText()},
      {{"-v"}, std::string(kVersionLine)},
      {{"help", "help"}, HelpCommandHelpText("quorvane")},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    ProcessResult r = Quorvane(c.args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");  // nor was the configuration read
  }
}

TEST_F(CommandLineTest, HelpShowsTheDefaultFromTheEnvironment) {
  ProcessResult set = Quorvane({"--help"}, "/etc/quorvane/config.gcfg");
  // The argument is the line expected for the config option. A value from the environment is shown
  // there, in quotes, as the default.
  EXPECT_EQ(set.out, HelpText("   --config value, -c value  Path to the config file (default: "
                              "\"/etc/quorvane/config.gcfg\") [$RADIUS_SERVER_CONFIG_PATH]\n"));
  // An empty variable leaves out the "(default: ...)" part altogether.
  ProcessResult empty = Quorvane({"-h"}, "");
  EXPECT_EQ(empty.out, HelpText("   --config value, -c value  Path to the config file "
                                "[$RADIUS_SERVER_CONFIG_PATH]\n"));
}

TEST_F(CommandLineTest, HelpForNoCommandEndsWithStatusThree) {
  ProcessResult r = Quorvane({"help", "foo"});
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.out, "");
  // Compared without StripStamps, so a time stamp before the message would fail the test.
  EXPECT_EQ(r.err, "No help topic for 'foo'\n");  // no process-log line
}

// The reason for a refusal is expected twice: on standard output ahead of the help text, and on
// standard error as the fatal log line.
struct UsageErrorCase {
  std::vector<std::string> args;
  std::string out_first;  // what stands before the help text
  std::string fatal;
};

TEST_F(CommandLineTest, UsageErrorsExplainOnStandardOutputAndEndFatally) {
  // A long option is reported with a single dash, so --foo appears as -foo. Mixing -c with
  // --config is refused, and its message lacks the "Incorrect Usage." prefix, whereas giving -c
  // twice is accepted and tested below.
  const UsageErrorCase cases[] = {
      {{"--foo"},
       "Incorrect Usage. flag provided but not defined: -foo\n\n",
       "flag provided but not defined: -foo"},
      {{"-c"}, "Incorrect Usage. flag needs an argument: -c\n\n", "flag needs an argument: -c"},
      {{"---x"}, "Incorrect Usage. bad flag syntax: ---x\n\n", "bad flag syntax: ---x"},
      {{"-=x"}, "Incorrect Usage. bad flag syntax: -=x\n\n", "bad flag syntax: -=x"},
      {{"-h=maybe"},
       "Incorrect Usage. invalid boolean value \"maybe\" for -h: parse error\n\n",
       "invalid boolean value \"maybe\" for -h: parse error"},
      {{"-c", "a", "--config", "b"},
       "Cannot use two forms of the same flag: c config\n",
       "Cannot use two forms of the same flag: c config"},
  };
  for (const UsageErrorCase& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    ProcessResult r = Quorvane(c.args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, c.out_first + HelpText());
    // Comparing with a list of one element also requires that nothing else was logged.
    EXPECT_EQ(StripStamps(r.err), std::vector<std::string>{c.fatal});
  }
}

struct PathCase {
  std::vector<std::string> args;
  const char* config_env;  // nullptr: unset
  std::string path;
};

TEST_F(CommandLineTest, StartUpReadsTheChosenConfigurationFile) {
  // The option takes precedence over the variable, and the variable over "./config.gcfg". Of
  // several -c options the last counts.
  const PathCase cases[] = {
      {{}, nullptr, "./config.gcfg"},
      {{"serve", "-c", "other.conf"}, nullptr, "./config.gcfg"},  // options end at "serve"
      {{"-c", "a.gcfg", "-c", "b.gcfg"}, nullptr, "b.gcfg"},
      {{"--config=c.gcfg"}, nullptr, "c.gcfg"},
      {{}, "from-env.gcfg", "from-env.gcfg"},
      {{"-c", "given.gcfg"}, "from-env.gcfg", "given.gcfg"},
      {{}, "", ""},
  };
  for (const PathCase& c : cases) {
    // The null check is needed because appending a null pointer to a string is undefined.
    SCOPED_TRACE(Joined(c.args) + " with " + (c.config_env ? c.config_env : "no variable"));
    ProcessResult r = Quorvane(c.args, c.config_env);
    EXPECT_EQ(r.out, "");
    std::vector<std::string> lines = StripStamps(r.err);
    // Stops the test before the indexing below could run past the end; the raw output is printed
    // to show what came instead.
    ASSERT_EQ(lines.size(), 4u) << r.err;
    EXPECT_EQ(lines[0], "Quorvane version v0.0.2");
    EXPECT_EQ(lines[1],
              "Documentation and installation instructions: "
              "https://quorvane.example.org/docs/install");
    EXPECT_EQ(lines[2], "Parsing config file " + c.path);
    // None of these files exists: the fatal line follows, its rest in the reader's words.
    EXPECT_TRUE(lines[3].starts_with("Failed to read config file " + c.path + ": ")) << lines[3];
    EXPECT_EQ(r.exit_status, 1);
  }
}

}  // namespace
}  // namespace quorvane::testing
