#include "app/run.h"

#include <sys/resource.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "app/config.h"
#include "app/directory.h"
#include "duo/client.h"
#include "app/handler.h"
#include "app/metrics.h"
#include "app/version.h"
#include "base/log.h"
#include "base/log_writer.h"
#include "base/service_manager.h"
#include "ldap/kept_connections.h"
#include "radius/server.h"

namespace quorvane::app {
namespace {

// Descriptors kept from the requests in flight (radius::ServerOptions::descriptors_reserved),
// which the server bounds to what the soft limit leaves after the descriptors open at start
// and these. Each request in flight may hold one descriptor at a time, counted in its own
// slot: its directory connection, which is closed before its push starts, then the Duo
// connection its push is sent on (over HTTP/1.1 one of its own, over HTTP/2 a stream of a
// shared one). So pending pushes take slots, never the reserve, and thousands can be pending.
// The reserve is for what no request holds.
//
// The process's own while serving: name lookups, the log writer's.
constexpr std::size_t kDescriptorsReserved = 32;
// The Duo client's connections idle between pushes; the client closes any beyond them.
constexpr std::size_t kDuoIdleConnections = 32;
// libcurl's own: its wakeup pair, and for each name lookup in progress a socketpair and the
// lookup's own socket.
constexpr std::size_t kDuoLibcurlDescriptors = 32;
constexpr std::size_t kDuoDescriptors = kDuoIdleConnections + kDuoLibcurlDescriptors;
// With Ldap.ReuseConnections, the connections each serving thread keeps idle for each
// directory server at most: room for the checks a thread has in progress at once at a busy
// site's peak. At 64 checks in progress on 7 threads each has about 9 on average, but a
// thread that stalls for a moment (a log write, a slow answer) gathers more, since the
// Identifiers keep steering requests to it: with 16, bench/run at 64 in flight opened a new
// connection for 2.6-5% of requests (over ldaps, a full handshake each); with 32, for 0.1-0.4%.
// A check beyond them still opens its own connection, and closes it after.
constexpr std::size_t kKeptPerServer = 32;

// Every request in flight holds sockets, so take all the descriptors the hard limit allows.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Runs a start-up coroutine to its end on this thread.
template <class T>
std::expected<T, Error> RunOnThisThread(asio::awaitable<std::expected<T, Error>> task) {
  asio::io_context io;
  std::optional<std::expected<T, Error>> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, std::expected<T, Error> r) {
    failure = e;
    result.emplace(std::move(r));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// Each serving thread gathers its log lines and writes them itself before it next waits, and
// before a reply goes out, so that every line a request logged is out before its reply. With
// `keep_connections`, each keeps the directory connections its checks leave open, until it
// stops.
radius::ShardHooks ShardSetUp(bool keep_connections) {
  static thread_local std::optional<ldap::KeptConnections::Scope> kept;
  return {
      .on_start =
          [keep_connections](const asio::any_io_executor& shard) {
            LogWriter::Process().GatherOnThisThread(
                [shard] { asio::post(shard, [] { LogWriter::Process().FlushGathered(); }); });
            if (keep_connections) {
              kept.emplace(shard, ldap::KeptConnections::Limits{.per_server = kKeptPerServer});
            }
          },
      .before_reply = [] { LogWriter::Process().FlushGathered(); },
      .on_stop =
          [] {
            kept.reset();
            LogWriter::Process().StopGathering();
          },
  };
}

// A notice the service manager cannot receive does not stop serving; the process log says why.
void NotifyOrLog(std::string_view state) {
  if (auto sent = NotifyServiceManager(state); !sent) ProcessLog().Print(sent.error().Text());
}

}  // namespace

std::expected<void, Error> Run(const std::string& config_path, ChallengeClock challenge_clock) {
  const Logger& log = ProcessLog();
  log.Printf("Quorvane version {}", kVersion);
  log.Printf("Documentation and installation instructions: {}", kInstallAddress);
  log.Printf("Parsing config file {}", config_path);
  auto config = ReadConfigFile(config_path);
  if (!config) {
    return std::unexpected(
        Errorf("Failed to read config file {}: {}", config_path, config.error()));
  }
  if (auto valid = config->Validate(log); !valid) {
    return std::unexpected(Errorf("Config validation failed: {}", valid.error()));
  }

  const LdapSection& l = config->Ldap;
  // Validate() filled in the defaults.
  DirectoryOptions directory_options{.connect_timeout = std::chrono::seconds(l.ConnectTimeOut),
                                     .response_timeout = std::chrono::seconds(l.TimeOut),
                                     .reuse_connections = l.ReuseConnections};
  LdapConnection directory(l.Addr, l.UserDn, l.BaseDn, l.User, l.Password, l.GroupFilter,
                           directory_options);
  const std::size_t directory_servers = SplitUrls(l.Addr).size();
  // The TLS peers are counted as a client of their own, after the client sections. Counting
  // starts before the directory's start-up check, which it counts too.
  const std::size_t radsec_index = config->Clients.size() + 1;
  std::unique_ptr<ServingMetrics> metrics;
  if (!config->Metrics.Listen.empty()) {
    metrics = std::make_unique<ServingMetrics>(*config, radsec_index);
    directory.CountIn(metrics->Registry());
  }
  if (auto reachable = RunOnThisThread(directory.TestConnection()); !reachable) {
    return std::unexpected(
        Errorf("Failed to connect to LDAP server due to: {}", reachable.error()));
  }

  std::shared_ptr<const duo::DuoAuthClient> duo;
  if (config->Duo.Enabled) {
    log.Printf("DUO MFA is enabled. Initiating DUO client for API endpoint {}",
               config->Duo.APIHost);
    const DuoSection& d = config->Duo;
    // The client's HTTPS thread and pool outlive this io_context: later calls resume on the
    // executors of the serving shards.
    duo::DuoClientOptions duo_options;
    duo_options.max_idle_connections = kDuoIdleConnections;
    // In safe mode a check that the service does not answer is an outage, not wrong keys:
    // serving goes on, and requests are decided as that mode says.
    const bool fail_open = d.FailMode == "safe";
    std::optional<Error> unanswered;
    auto client = RunOnThisThread(duo::GetDuoAuthClient(d.IKey, d.SKey, d.APIHost, d.TimeOut,
                                                        std::move(duo_options),
                                                        fail_open ? &unanswered : nullptr));
    if (!client) {
      return std::unexpected(Errorf("Failed to initiate Duo client: {}", client.error()));
    }
    if (unanswered) {
      log.Printf(
          "Duo gave no answer to the check call, serving anyway since Duo.FailMode is safe: {}",
          *unanswered);
    }
    duo = std::move(*client);
  }

  RaiseOpenFileLimit();
  radius::ServerOptions options;
  // Validate() checked the entries.
  options.clients = ClientsOf(*config).value();
  options.max_in_flight = static_cast<std::size_t>(config->Radius.MaxInFlight);
  options.reject_delay = std::chrono::seconds(config->Radius.RejectDelay);
  options.hooks = ShardSetUp(l.ReuseConnections);
  // Kept from the requests in flight: descriptors that the process opens while serving, such
  // as name lookups and the log writer's, the Duo client's idle connections and libcurl's own
  // when it is on, and the directory connections the serving threads keep idle.
  options.descriptors_reserved =
      kDescriptorsReserved + (duo ? kDuoDescriptors : 0) +
      (l.ReuseConnections ? kKeptPerServer * directory_servers * radius::UsableCpus() : 0);
  RequestHandler handler(
      std::move(directory), std::move(duo), 1, static_cast<std::size_t>(config->Ldap.MaxConcurrent),
      DuoPolicy{.fail_open = config->Duo.FailMode == "safe",
                .send_client_ip = config->Duo.SendClientIp,
                .append = config->Duo.Append,
                .delimiter = config->Duo.Delimiter.empty() ? ',' : config->Duo.Delimiter.front(),
                .challenge = config->Duo.Challenge,
                .username_attribute = config->Duo.UsernameAttribute},
      std::move(challenge_clock));
  if (metrics) {
    handler.CountIn(metrics->Registry());
    options.counts = metrics->Counts();
  }
  if (const RadSecSection& r = config->RadSec; !r.Listen.empty()) {
    auto tls = radius::RadSecTls::Load({.certificate = r.Certificate,
                                        .key = r.Key,
                                        .client_ca = r.ClientCA,
                                        .client_crl = r.ClientCRL});
    if (!tls) return std::unexpected(Errorf("Failed to set up RadSec: {}", tls.error()));
    auto peer_names = radius::ParsePeerNames(r.PeerNames);
    if (!peer_names) {
      return std::unexpected(Errorf("Failed to set up RadSec: {}", peer_names.error()));
    }
    radius::RadSecOptions radsec;
    radsec.listen = r.Listen;
    radsec.tls = std::move(*tls);
    radsec.allowed = ParseClientList(r.Clients, "RadSec Clients").value();  // Validate() checked
    radsec.peer_names = std::move(*peer_names);
    radsec.client.index = radsec_index;
    options.radsec = std::move(radsec);
  }
  log.Printf("Starting server on {}", config->Radius.Listen);
  if (options.radsec) log.Printf("Starting RadSec server on {}", options.radsec->listen);
  auto server =
      radius::Server::Listen(config->Radius.Listen, handler.AsHandler(), std::move(options));
  if (!server) return std::unexpected(server.error());
  if (metrics) {
    metrics->Watch(**server);
    log.Printf("Starting metrics server on {}", config->Metrics.Listen);
    if (auto serving = metrics->Serve(config->Metrics.Listen); !serving) {
      return std::unexpected(serving.error());
    }
  }
  // Under a service manager, dependent units start only once the socket is bound.
  NotifyOrLog("READY=1");
  Error stopped = (*server)->Run();
  NotifyOrLog("STOPPING=1");
  metrics.reset();  // its scrapes read the server
  return std::unexpected(std::move(stopped));
}

}  // namespace quorvane::app
