// A configuration path that names something endless, huge or not a file: start-up refuses it
// as a reading error (one fatal line, exit status 1) at once, instead of waiting for a FIFO's
// writer or reading until memory runs out.
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/version.h"
#include "support/capture.h"
#include "support/process.h"

namespace quorvane::testing {
namespace {

TEST(ConfigSizeTest, EndlessHugeOrSpecialFileIsAReadingError) {
  TempDir dir;
  // 16 MiB and one byte: a valid start, then a comment that runs past the bound.
  std::string huge = "[Radius]\nListen = :1812\n#";
  huge.resize(16777216, 'x');
  huge += '\n';
  const std::string huge_path = dir.Write("huge.gcfg", huge);
  huge.clear();
  // Nothing ever opens it for writing.
  const std::string fifo = dir.Path() + "/fifo.gcfg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  const std::pair<std::string, std::string> cases[] = {
      {huge_path, "file exceeds 16777216 bytes"},
      {"/dev/zero", "not a regular file"},
      {fifo, "not a regular file"},
      {dir.Path(), "is a directory"},
  };
  for (const auto& [path, reason] : cases) {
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
                                          ": " + reason,
                                  }));
  }
}

}  // namespace
}  // namespace quorvane::testing
