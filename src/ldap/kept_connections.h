// Connections that finished checks left open, for later checks on the same thread to take:
// one store per thread that runs an io_context alone (a serving shard), so no lock is taken
// and no connection moves between threads. Each store keeps at most `per_server` connections
// for each URL, takes the one used last first, and closes a connection that stayed idle for
// `idle` (sending close_notify on TLS) with a timer that runs only while something is kept.
// A connection is kept only as it leaves a check that went well, and handed out only when
// nothing arrived on it meanwhile (Connection::Reusable()); what a caller takes is its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "ldap/connection.h"

namespace quorvane::ldap {

class KeptConnections {
 public:
  struct Limits {
    std::size_t per_server = 16;
    std::chrono::milliseconds idle = std::chrono::seconds(60);
  };

  // Installs a store for the calling thread, whose work runs on `executor` alone, until the
  // Scope ends; the connections still kept are then closed at once (no close_notify). End it
  // on that thread, before its io_context is destroyed.
  class [[nodiscard]] Scope {
   public:
    Scope(const asio::any_io_executor& executor, Limits limits);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

  // The calling thread's store, when it has one and it serves `executor`'s context; else null.
  static KeptConnections* OnThisThread(const asio::any_io_executor& executor);

  // A kept connection to `url` fit for a new request, or null. Those found ended are dropped.
  std::unique_ptr<Connection> Take(std::string_view url);

  // Keeps `connection` for `url`; gives it back when `url` has its most kept already, for the
  // caller to close.
  std::unique_ptr<Connection> Keep(std::string_view url, std::unique_ptr<Connection> connection);

  std::size_t Size() const;  // connections kept now, all URLs

  ~KeptConnections();

 private:
  struct State;
  KeptConnections(const asio::any_io_executor& executor, Limits limits);
  void ArmIdleTimer();
  static void ArmIdleTimer(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;  // the idle timer's handler holds it too
};

}  // namespace quorvane::ldap
