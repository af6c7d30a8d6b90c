// The proxy choice over any environment and request host. The input is lines: host, port,
// the NO_PROXY list, HTTPS_PROXY, HTTP_PROXY, and REQUEST_METHOD (a fifth line break sets
// it). Beyond not crashing, the choice keeps its rules: loopback hosts and a "*" entry are
// always direct, a NO_PROXY list matches when one of its comma-separated parts does, a direct
// host gets no proxy, and only the REQUEST_METHOD refusal fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "https/proxy.h"

namespace {

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (lines.size() < 6) {
    std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::string> Set(const std::vector<std::string_view>& lines, std::size_t i) {
  if (i >= lines.size() || lines[i].empty()) return std::nullopt;
  return std::string(lines[i]);
}

bool IsLoopbackLiteral(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "127.255.0.9";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane::https;
  const auto lines = Lines(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string host(lines[0]);
  const auto port = static_cast<std::uint16_t>(
      lines.size() > 1 ? std::strtoul(std::string(lines[1]).c_str(), nullptr, 10) : 443);
  const std::string no_proxy(lines.size() > 2 ? lines[2] : std::string_view());

  const bool direct = BypassesProxy(no_proxy, host, port);
  if (IsLoopbackLiteral(host) && !direct) __builtin_trap();
  if (!BypassesProxy(no_proxy + ",*", host, port)) __builtin_trap();
  if (std::size_t comma = no_proxy.find(','); comma != std::string::npos) {
    const bool either = BypassesProxy(no_proxy.substr(0, comma), host, port) ||
                        BypassesProxy(no_proxy.substr(comma + 1), host, port);
    if (either != direct) __builtin_trap();
  }

  ProxyEnvironment env;
  env.no_proxy = Set(lines, 2);
  env.https_proxy = Set(lines, 3);
  env.HTTP_PROXY = Set(lines, 4);
  if (lines.size() > 5) env.REQUEST_METHOD = "POST";
  const auto proxy = ChooseProxy(env, host, port);
  if (direct && (!proxy || !proxy->empty())) __builtin_trap();
  if (!env.REQUEST_METHOD && !proxy) __builtin_trap();
  return 0;
}
