#include "app/command_line.h"

#include "app/run.h"
#include "base/log.h"

namespace quorvane::app {

int Main(int, char**) {
  auto done = Run("./config.gcfg");
  if (!done) Fatal(done.error().Text());
  return 0;
}

}  // namespace quorvane::app
