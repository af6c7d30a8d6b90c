// Compiles any text as a search filter, and checks that any text escaped as a value gives a
// filter that compiles to well-formed BER.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ldap/ber.h"
#include "ldap/filter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane::ldap;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto compiled = CompileFilter(text); compiled && !ValidateBer(*compiled)) std::abort();
  auto as_value = CompileFilter("(&(objectClass=person)(uid=" + EscapeFilterValue(text) + "))");
  if (!as_value || !ValidateBer(*as_value)) std::abort();
  return 0;
}
