#include "app/config.h"

namespace quorvane::app {

std::expected<void, Error> Config::Validate(const Logger&) { return {}; }

std::expected<Config, Error> ReadConfigFile(const std::string&) { return Config{}; }

}  // namespace quorvane::app
