// The server's metrics, made at start-up when Metrics.Listen is set: the series of what the
// serving core counts (requests, replies, drops, decision time) by client, the gauges of the
// server, the log writer and the build, and the endpoint that serves them all. Everything here
// is made before serving starts; counting is then a relaxed load and store on the counting
// thread's own cells.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/config.h"
#include "base/error.h"
#include "metrics/endpoint.h"
#include "metrics/registry.h"
#include "radius/server.h"

namespace quorvane::app {

class ServingMetrics {
 public:
  // Series for every client of `config` (Client::index: 0 the default client, then the client
  // sections in order) and for the TLS peers, counted under `radsec_index`.
  ServingMetrics(const Config& config, std::size_t radsec_index);

  metrics::Registry& Registry() { return registry_; }
  // The serving core's hooks, counting into the series; valid while this object lives.
  radius::ServerCounts Counts() const;
  // The gauges read from `server`, which must outlive the endpoint.
  void Watch(const radius::Server& server);
  // Opens the endpoint (GET /metrics on `listen`), serving until this object is destroyed.
  std::expected<void, Error> Serve(const std::string& listen);

 private:
  // The request codes and reply codes counted (see metrics.cpp).
  static constexpr std::size_t kRequestCodes = 5;
  static constexpr std::size_t kReplyCodes = 3;
  struct ClientSeries {
    std::array<metrics::Counter, kRequestCodes> requests;
    std::array<metrics::Counter, kReplyCodes> replies;
  };

  metrics::Registry registry_;
  std::vector<ClientSeries> clients_;  // by Client::index
  std::array<metrics::Counter, radius::kDropReasons> dropped_;
  metrics::Histogram decision_seconds_;
  std::unique_ptr<metrics::Endpoint> endpoint_;  // destroyed first: its scrapes read the rest
};

}  // namespace quorvane::app
