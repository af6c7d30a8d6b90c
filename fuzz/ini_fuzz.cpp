// Arbitrary bytes as a configuration file: the reader must return a value or an error, never
// crash, hang or read out of bounds, whatever the text holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ini/reader.h"
#include "ini/values.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string listen, secret, host;
  bool enabled = false;
  std::int32_t time_out = 0;
  namespace ini = quorvane::ini;
  const std::vector<ini::Section> schema = {
      {"Radius", {ini::TextField("Listen", listen), ini::TextField("Secret", secret)}},
      {"Duo",
       {ini::BoolField("Enabled", enabled), ini::TextField("APIHost", host),
        ini::Int32Field("TimeOut", time_out)}},
  };
  auto read = ini::ReadText("fuzz.gcfg", text, schema);
  if (!read.has_value() && read.error().Text().empty()) std::abort();
  // The conversions see raw bytes here, which the reader would have refused.
  (void)ini::ParseInt32(text);
  (void)ini::ParseBool(text);
  return 0;
}
