// The process-log line for requests dropped for one reason: "Dropped N requests: REASON",
// written at most once a second however many threads count drops. A drop that comes within a
// second of the last line is told when that second has passed, by a timer on the executor of
// the call that counted it first.
//
// Count() is safe from any thread. The timer holds only the line's shared state, so a
// DropLog may go before the executors it armed timers on, and they before it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>

namespace quorvane {

class DropLog {
 public:
  // `reason` is read when a line is written, so it may tell a figure of that moment.
  explicit DropLog(std::function<std::string()> reason);

  // Counts one dropped request. Never throws, out of memory included.
  void Count(const asio::any_io_executor& timer_executor) noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvane
