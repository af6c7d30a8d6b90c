// A configuration path that names something endless or huge: start-up refuses it as a reading
// error (one fatal line, exit status 1) instead of reading until memory runs out.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/version.h"
#include "support/capture.h"
#include "support/process.h"

namespace quorvane::testing {
namespace {

TEST(ConfigSizeTest, EndlessOrHugeFileIsAReadingError) {
  TempDir dir;
  // 16 MiB and one byte: a valid start, then a comment that runs past the bound.
  std::string huge = "[Radius]\nListen = :1812\n#";
  huge.resize(16777216, 'x');
  huge += '\n';
  const std::string huge_path = dir.Write("huge.gcfg", huge);
  huge.clear();

  for (const std::string& path : {std::string("/dev/zero"), huge_path}) {
    SCOPED_TRACE(path);
    ProcessOptions options;
    options.args = {"-c", path};
    options.env["RADIUS_SERVER_CONFIG_PATH"] = std::nullopt;
    options.cwd = dir.Path();
    ProcessResult r = RunQuorvane(options);

    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(StripStamps(r.err), (std::vector<std::string>{
                                      std::string("Quorvane version ") + app::kVersion,
                                      std::string("Documentation and installation instructions: ") +
                                          app::kInstallAddress,
                                      "Parsing config file " + path,
                                      "Failed to read config file " + path + ": read " + path +
                                          ": file exceeds 16777216 bytes",
                                  }));
  }
}

}  // namespace
}  // namespace quorvane::testing
