// Parses any text as the directory's URL, as start-up does with the configured address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ldap/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = quorvane::ldap::ParseUrl(text)) quorvane::ldap::SplitUrlHostPort(url->host);
  (void)quorvane::ldap::ParseEndpoint(text);
  return 0;
}
