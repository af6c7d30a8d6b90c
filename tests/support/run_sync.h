// Runs a coroutine to completion on a private io_context and returns its result.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace quorvane::testing {

// The handler writes to locals by reference, so run() has to finish the task before this returns.
// An exception from the task is rethrown here.
template <class T>
T RunSync(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  // A context that has run out of work stays stopped, and run() would return at once; restarting
  // it lets one `io` serve several calls.
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void RunSync(asio::io_context& io, asio::awaitable<void> task) {
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// The context dies on return, so the result must not depend on it.
template <class T>
T RunSync(asio::awaitable<T> task) {
  asio::io_context io;
  return RunSync(io, std::move(task));
}

}  // namespace quorvane::testing
