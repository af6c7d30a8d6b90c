// The annotated sample configuration that the package installs: it reads without a warning,
// refuses to start until a shared secret is set, and passes validation once one is.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/capture.h"
#include "support/process.h"

namespace quorvane::testing {
namespace {

const std::string kSample = std::string(QUORVANE_SOURCE_DIR) + "/packaging/config.gcfg";

ProcessResult RunOn(const std::string& path) {
  ProcessOptions options;
  options.args = {"-c", path};
  options.env["RADIUS_SERVER_CONFIG_PATH"] = std::nullopt;
  return RunQuorvane(options);
}

TEST(SampleConfigTest, RefusesToStartWithoutASecret) {
  const ProcessResult r = RunOn(kSample);
  EXPECT_EQ(r.exit_status, 1);
  const std::vector<std::string> err = StripStamps(r.err);
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(),
            "Config validation failed: Failed to validate RADIUS configuration - Secret is "
            "required");
}

TEST(SampleConfigTest, ValidOnceTheSecretIsSet) {
  TempDir dir;
  const std::string closed = fmt::format("ldap://127.0.0.1:{}", FreePort(false));
  // A section may appear again; its keys go into the one section, the last value winning.
  const std::string path =
      dir.Write("config.gcfg", ReadFile(kSample) + "[Radius]\nSecret = \"fake-sample-secret\"\n" +
                                   "[Ldap]\nAddr = " + closed + "\n");
  const ProcessResult r = RunOn(path);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err.find("fake-sample-secret"), std::string::npos);
  const std::vector<std::string> err = StripStamps(r.err);
  ASSERT_GE(err.size(), 3u);
  EXPECT_EQ(err[err.size() - 3], "DUO is disabled. Skip DUO configuration validation");
  EXPECT_EQ(err[err.size() - 2], "Checking connection to LDAP server " + closed);
  EXPECT_TRUE(err.back().starts_with("Failed to connect to LDAP server due to: ")) << err.back();
}

}  // namespace
}  // namespace quorvane::testing
