/*
 * Registers the server's own metric series up front, then hands the RADIUS server callbacks that
 * add to them by array index, so counting a request needs no lookup by label text. The constructor
 * fixes which client each index means, and Counts() relies on the same numbering. Watch() adds
 * gauges read from a running server, and Serve() exposes the whole registry on a listening
 * endpoint. The callbacks made here hold a pointer to this object, so it must stay in place for as
 * long as they can be called.
 */
#include "app/metrics.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "app/handler.h"
#include "app/version.h"
#include "base/log_writer.h"
#include "metrics/process.h"

namespace quorvane::app {
namespace {

// Parallel to kRequestNames: a code's position here picks both its label and its counter, so the
// two lists must change together and keep one order.
constexpr radius::Code kCountedRequests[] = {
    radius::Code::kAccessRequest, radius::Code::kAccountingRequest, radius::Code::kStatusServer,
    radius::Code::kDisconnectRequest, radius::Code::kCoaRequest};
constexpr const char* kRequestNames[] = {"access-request", "accounting-request",
                                         "status-server", "disconnect-request", "coa-request"};
constexpr radius::Code kCountedReplies[] = {radius::Code::kAccessAccept, radius::Code::kAccessReject,
                                        radius::Code::kAccessChallenge};
constexpr const char* kReplyNames[] = {"accept", "reject", "challenge"};

// An empty result means the code has no series, and the callers then skip the count.
template <std::size_t N>
std::optional<std::size_t> SlotOf(const radius::Code (&codes)[N], radius::Code code) {
  for (std::size_t i = 0; i < N; ++i) {
    if (codes[i] == code) return i;
  }
  return std::nullopt;
}

}  // namespace

ServingMetrics::ServingMetrics(const Config& config, std::size_t radsec_index) {
  // Position is the client index: 0 is the default, and section i of the configuration is i + 1.
  // With two sections and radsec_index 3, the list grows from three names to four and the last
  // becomes "radsec".
  std::vector<std::string> names{"default"};
  for (const ClientSection& section : config.Clients) names.push_back(section.Name);
  if (names.size() <= radsec_index) names.resize(radsec_index + 1);
  names[radsec_index] = "radsec";
  clients_.resize(names.size());
  for (std::size_t c = 0; c < names.size(); ++c) {
    for (std::size_t i = 0; i < std::size(kRequestNames); ++i) {
      clients_[c].requests[i] = registry_.CounterSeries(
          "quorvane_requests_total", "Requests accepted for a decision, by code and client.",
          {"code", "client"}, {kRequestNames[i], names[c]});
    }
    for (std::size_t i = 0; i < std::size(kReplyNames); ++i) {
      clients_[c].replies[i] =
          registry_.CounterSeries("quorvane_replies_total", "Replies sent, by code and client.",
                                  {"code", "client"}, {kReplyNames[i], names[c]});
    }
  }
  // Indexed by the numeric value of DropReason, which the dropped callback uses unchanged.
  for (std::size_t r = 0; r < radius::kDropReasons; ++r) {
    dropped_[r] = registry_.CounterSeries(
        std::string(kDroppedName), std::string(kDroppedHelp), {"reason"},
        {std::string(radius::DropReasonName(static_cast<radius::DropReason>(r)))});
  }
  decision_seconds_ = registry_.HistogramSeries(
      "quorvane_decision_seconds", "The time from a request's receipt to its reply.", {}, {});
  registry_.CounterReadSeries(
      "quorvane_log_lines_dropped_total", "Log lines lost to a full queue.", {}, {},
      [] { return static_cast<double>(LogWriter::Process().DroppedLines()); });
  registry_.GaugeSeries("quorvane_build_info", "The server's version.", {"version"}, {kVersion},
                        [] { return 1.0; });
  registry_.Add(std::make_shared<metrics::ProcessMetrics>());
}

radius::ServerCounts ServingMetrics::Counts() const {
  radius::ServerCounts counts;
  counts.dropped = [this](radius::DropReason reason) {
    dropped_[static_cast<std::size_t>(reason)].Add();
  };
  counts.accepted = [this](std::size_t client, radius::Code code) {
    if (client >= clients_.size()) return;
    if (auto slot = SlotOf(kCountedRequests, code)) clients_[client].requests[*slot].Add();
  };
  counts.replied = [this](std::size_t client, radius::Code code,
                          std::chrono::steady_clock::duration since) {
    if (client < clients_.size()) {
      if (auto slot = SlotOf(kCountedReplies, code)) clients_[client].replies[*slot].Add();
    }
    // Outside the checks above, so a reply whose client or code has no counter is still timed. The
    // conversion gives fractional seconds: 250 ms is observed as 0.25.
    decision_seconds_.Observe(std::chrono::duration<double>(since).count());
  };
  return counts;
}

// The gauges keep a reference to the server, so it must outlive any rendering of the registry.
void ServingMetrics::Watch(const radius::Server& server) {
  registry_.GaugeSeries("quorvane_in_flight", "Requests in flight now, UDP and TLS.", {}, {},
                        [&server] { return static_cast<double>(server.InFlight()); });
  registry_.GaugeSeries("quorvane_serving_threads", "Threads serving requests.", {}, {},
                        [&server] { return static_cast<double>(server.ServingThreads()); });
}

// On failure the error is returned and endpoint_ stays as it was.
std::expected<void, Error> ServingMetrics::Serve(const std::string& listen) {
  auto endpoint = metrics::Endpoint::Listen(listen, [this] { return registry_.Render(); });
  if (!endpoint) return std::unexpected(endpoint.error());
  endpoint_ = std::move(*endpoint);
  return {};
}

}  // namespace quorvane::app
