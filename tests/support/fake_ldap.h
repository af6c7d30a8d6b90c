// A scripted LDAP peer for the faults a real server will not stage: it listens on 127.0.0.1,
// accepts one connection, plays its script and records what the client sent. It frames
// messages by their BER header only and knows nothing else of LDAP, so scripts hold the
// exact octets to send. Run Serve() next to the client, e.g. `co_await (server.Serve(script)
// && Client(server.Url()))`; the server object must outlive Serve().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

namespace quorvane::testing {

struct FakeStep {
  enum class Kind {
    kReceive,  // read one whole message and add it to Received()
    kSend,     // send `octets`
    kDrain,    // read until the client closes; what arrives goes to Drained()
  };
  Kind kind;
  std::string octets;
};

class FakeLdapServer {
 public:
  explicit FakeLdapServer(const asio::any_io_executor& executor);

  std::string Url() const;  // ldap://127.0.0.1:PORT
  int Port() const { return port_; }

  // Accepts one connection and plays `script`; then closes the connection. A script stops
  // early when the client closes; SawEof() tells.
  asio::awaitable<void> Serve(std::vector<FakeStep> script);

  const std::vector<std::string>& Received() const { return received_; }
  const std::string& Drained() const { return drained_; }
  bool SawEof() const { return saw_eof_; }

 private:
  asio::ip::tcp::acceptor acceptor_;
  int port_;
  std::vector<std::string> received_;
  std::string drained_;
  bool saw_eof_ = false;
};

// A directory for tests of the server binary, on a thread of its own: it listens on 127.0.0.1,
// serves any number of connections at once and meets each request as its behaviour of the
// moment says. Answered, a BindRequest gets a BindResponse and a SearchRequest one entry (its
// DN is kFoundDn) and a SearchResultDone, each with the request's message ID; other requests
// get no answer. It can be stopped, so that its port refuses connections, and started again on
// the same port. Thread-safe; the destructor stops the thread.
class FaultyDirectory {
 public:
  enum class Behaviour {
    kAnswer,       // success
    kSilent,       // nothing, with the connection left open
    kClose,        // closes the connection
    kGarbage,      // octets that are not BER
    kHugeLength,   // a message header that announces 2 GiB
    kHold,         // as kAnswer, once Release() is called (at once after it)
    kBusy,         // result code 51, busy (RFC 4511 appendix A)
    kUnavailable,  // result code 52, unavailable
    kRefuse,       // result code 49, invalidCredentials
  };

  static constexpr std::string_view kFoundDn = "uid=found,ou=people,dc=quorvane,dc=test";

  FaultyDirectory();
  ~FaultyDirectory();
  FaultyDirectory(const FaultyDirectory&) = delete;
  FaultyDirectory& operator=(const FaultyDirectory&) = delete;

  std::string Url() const;  // ldap://127.0.0.1:PORT
  int Port() const { return port_; }
  void Set(Behaviour behaviour) { behaviour_ = behaviour; }
  // How SearchRequests are met from now on, apart from other requests; nullopt: as they are.
  void SetForSearches(std::optional<Behaviour> behaviour) {
    search_behaviour_ = behaviour ? static_cast<int>(*behaviour) : -1;
  }
  // How long a request waits before kAnswer answers it (0 at first).
  void SetDelay(std::chrono::milliseconds delay) { delay_ms_ = delay.count(); }
  // Closes the listening socket and every connection. Till Start(), the port then refuses
  // connections (a socket bound to it that never listens keeps it so), or with kDrop leaves
  // them unanswered, as behind a firewall that drops packets: the socket listens with a backlog
  // of 0 and never accepts, its accept queue held full by a connection of the directory's own,
  // and Linux drops a SYN that finds the queue full, so the connecting side waits in SYN-SENT.
  // False when a probe found a kDrop port answering after all.
  enum class Outage { kRefuse, kDrop };
  bool Stop(Outage outage = Outage::kRefuse);
  void Start();
  // Waits until `count` requests have arrived in all (true), or 30 seconds pass.
  bool WaitForRequests(int count);
  // Requests that arrived under kHold, so far.
  int Held();
  // Answers every held request, and every later one under kHold.
  void Release();
  // Holds later requests under kHold again, until the next Release().
  void HoldAgain();
  // Counts since construction: requests of every kind; BindRequests, or only those whose name
  // is `name`; connections accepted.
  int Requests();
  int Binds(std::string_view name = {});
  int Connections();
  // Closes every connection, as a directory does with those idle too long, or with `reset`
  // aborts each (a TCP reset, as from a directory that crashed); the port goes on listening.
  // Returns once they are closed.
  void CloseConnections(bool reset = false);

 private:
  asio::awaitable<void> Accept();
  asio::awaitable<void> Serve(std::shared_ptr<asio::ip::tcp::socket> socket);
  void OnThread(void (FaultyDirectory::*step)());  // runs `step` on the thread, waits for it
  void CloseAll();
  void CloseSockets(bool reset = false);
  void Listen();

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  int holder_ = -1;
  int filler_ = -1;  // the connection that fills a dropping port's accept queue
  std::vector<std::weak_ptr<asio::ip::tcp::socket>> connections_;  // touched on the thread
  std::atomic<Behaviour> behaviour_{Behaviour::kAnswer};
  std::atomic<int> search_behaviour_{-1};  // a Behaviour, or -1: behaviour_
  std::atomic<long> delay_ms_{0};
  std::mutex mutex_;
  std::condition_variable arrived_;
  // Under mutex_:
  int requests_ = 0;
  std::vector<std::string> bind_names_;
  int connections_accepted_ = 0;
  int held_ = 0;
  bool released_ = false;  // under mutex_
  asio::steady_timer release_{io_, asio::steady_timer::time_point::max()};
  std::thread thread_;
};

}  // namespace quorvane::testing
