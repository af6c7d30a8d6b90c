// The configuration file as an operator meets it: the binary started with -c on a broken or
// invalid file writes its start-up lines, then one fatal line, and exits with status 1. Only
// failing files are used here, so no server is ever contacted.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/version.h"
#include "support/process.h"

namespace quorvane::testing {
namespace {

// A "YYYY/MM/DD hh:mm:ss " stamp, 0 standing for any digit.
constexpr std::string_view kStampShape = "0000/00/00 00:00:00 ";

bool HasStamp(std::string_view line) {
  if (line.size() < kStampShape.size()) return false;
  for (std::size_t i = 0; i < kStampShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kStampShape[i] == '0' ? !digit : line[i] != kStampShape[i]) return false;
  }
  return true;
}

// Standard error with each line's stamp replaced by "@", so that the text shows which lines
// carry one (a fatal text over several lines has it only before its first).
std::string MarkStamps(std::string_view err) {
  std::string out;
  while (!err.empty()) {
    std::size_t end = err.find('\n');
    end = end == std::string_view::npos ? err.size() : end + 1;
    std::string_view line = err.substr(0, end);
    if (HasStamp(line)) {
      out += '@';
      line.remove_prefix(kStampShape.size());
    }
    out += line;
    err.remove_prefix(end);
  }
  return out;
}

std::string Replaced(std::string_view text, const std::string& path) {
  std::string out(text);
  for (std::size_t at; (at = out.find("{path}")) != std::string::npos;) out.replace(at, 6, path);
  return out;
}

struct RunCase {
  const char* what;
  const char* file;  // nullptr: no file at the path
  std::string_view err_after_start;
};

constexpr RunCase kRuns[] = {
    {"syntax error", "[Radius]\nListen value\n",
     "@Failed to read config file {path}: {path}:2:8: expected '='\n"},
    {"entry that cannot be stored",
     "[Radius]\nListen = :1812\nSecret = fake-secret-xyz\nPort = 1812\n[Radius \"x\"]\n",
     "@Failed to read config file {path}: warnings:\n"
     "can't store data at section \"Radius\", variable \"Port\"\n"
     "can't store data at section \"Radius\", subsection \"x\"\n"},
    {"missing file", nullptr,
     "@Failed to read config file {path}: open {path}: no such file or directory\n"},
    {"empty file", "",
     "@Validating RADIUS configuration\n"
     "@Config validation failed: Failed to validate RADIUS configuration - Listen is required\n"},
    {"LDAP check", "[Radius]\nListen = :1812\nSecret = fake-secret-xyz\n[Ldap]\nUserDn = uid=x\n",
     "@Validating RADIUS configuration\n"
     "@RADIUS configuration is valid\n"
     "@Validating LDAP configuration\n"
     "@Config validation failed: Failed to validate LDAP configuration - Addr is required\n"},
    {"Duo check",
     "[Radius]\nListen = :1812\nSecret = fake-secret-xyz\n"
     "[Ldap]\nAddr = ldap://127.0.0.1:1\nUserDn = uid={{username}}\n"
     "[Duo]\nEnabled = yes\nSKey = fake-skey-xyz\nAPIHost = api.example.com\n",
     "@Validating RADIUS configuration\n"
     "@RADIUS configuration is valid\n"
     "@Validating LDAP configuration\n"
     "@LDAP configuration is valid\n"
     "@DUO is enabled. Validating DUO configuration\n"
     "@Config validation failed: Failed to validate DUO configuration - IKey is required\n"},
};

TEST(ConfigFileTest, BadConfigurationEndsStartUpWithOneFatalLine) {
  for (const RunCase& c : kRuns) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path =
        c.file == nullptr ? dir.Path() + "/absent.gcfg" : dir.Write("quorvane.gcfg", c.file);
    ProcessOptions options;
    options.args = {"-c", path};
    options.env["RADIUS_SERVER_CONFIG_PATH"] = std::nullopt;
    options.cwd = dir.Path();
    ProcessResult r = RunQuorvane(options);

    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    const std::string start =
        std::string("@Quorvane version ") + app::kVersion +
        "\n@Documentation and installation instructions: " + app::kInstallAddress +
        "\n@Parsing config file " + path + "\n";
    EXPECT_EQ(MarkStamps(r.err), start + Replaced(c.err_after_start, path));
    EXPECT_EQ(r.err.find("fake-s"), std::string::npos) << "a secret reached the log";
  }
}

}  // namespace
}  // namespace quorvane::testing
