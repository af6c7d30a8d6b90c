#include "app/run.h"

#include "app/config.h"
#include "app/version.h"
#include "base/log.h"

namespace quorvane::app {


std::expected<void, Error> Run(const std::string& config_path) {
  const Logger& log = ProcessLog();
  log.Printf("Quorvane version {}", kVersion);
  log.Printf("Documentation and installation instructions: {}", kInstallAddress);
  log.Printf("Parsing config file {}", config_path);
  auto config = ReadConfigFile(config_path);
  if (!config) {
    return std::unexpected(Errorf("Failed to read config file {}: {}", config_path, config.error()));
  }
  if (auto valid = config->Validate(log); !valid) {
    return std::unexpected(Errorf("Config validation failed: {}", valid.error()));
  }
  return {};
}

}  // namespace quorvane::app
