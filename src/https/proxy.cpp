#include "https/proxy.h"

namespace quorvane::https {

ProxyEnvironment ProxyEnvironment::FromProcess() { return {}; }

std::expected<std::string, Error> ChooseProxy(const ProxyEnvironment&, std::string_view,
                                              std::uint16_t) {
  return std::string();
}

bool BypassesProxy(std::string_view, std::string_view, std::uint16_t) { return false; }

}  // namespace quorvane::https
