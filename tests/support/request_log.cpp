#include "support/request_log.h"

#include <cstdint>
#include <optional>

namespace quorvane::testing {
namespace {

using Requests = std::vector<std::vector<std::string>>;

// Gives lines[at...] to the requests, each line to a request whose next expected message it is
// and whose number it carries (a request takes the number of its first line). Identical
// messages of different requests make a choice, so a wrong one is undone.
bool Assign(const std::vector<RequestLine>& lines, std::size_t at, const Requests& expected,
            std::vector<std::size_t>& next, std::vector<std::optional<std::int64_t>>& numbers) {
  if (at == lines.size()) {
    for (std::size_t r = 0; r < expected.size(); ++r) {
      if (next[r] != expected[r].size()) return false;
    }
    return true;
  }
  const RequestLine& line = lines[at];
  for (std::size_t r = 0; r < expected.size(); ++r) {
    if (next[r] == expected[r].size() || expected[r][next[r]] != line.message) continue;
    if (numbers[r] && *numbers[r] != line.number) continue;
    const std::optional<std::int64_t> number = numbers[r];
    ++next[r];
    numbers[r] = line.number;
    if (Assign(lines, at + 1, expected, next, numbers)) return true;
    --next[r];
    numbers[r] = number;
  }
  return false;
}

}  // namespace

Requests ByRequest(const std::vector<RequestLine>& lines, const Requests& expected) {
  std::vector<std::size_t> next(expected.size(), 0);
  std::vector<std::optional<std::int64_t>> numbers(expected.size());
  if (Assign(lines, 0, expected, next, numbers)) return expected;
  std::vector<std::int64_t> order;
  Requests grouped;
  for (const RequestLine& line : lines) {
    std::size_t g = 0;
    while (g < order.size() && order[g] != line.number) ++g;
    if (g == order.size()) {
      order.push_back(line.number);
      grouped.emplace_back();
    }
    grouped[g].push_back(line.message);
  }
  return grouped;
}

Requests NewRequests(QuorvaneServer& server, const Requests& expected) {
  std::size_t count = 0;
  for (const auto& request : expected) count += request.size();
  // Every request-log line has a message, and each starts with the empty one.
  return ByRequest(server.NewRequestLines(count, ""), expected);
}

}  // namespace quorvane::testing
