#include "app/run.h"

namespace quorvane::app {

std::expected<void, Error> Run(const std::string&) { return {}; }

}  // namespace quorvane::app
