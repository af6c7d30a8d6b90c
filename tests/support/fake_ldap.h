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
#include <string>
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
// serves any number of connections at once and meets each request (whatever it is) as its
// behaviour of the moment says. It can be stopped, so that its port refuses connections, and
// started again on the same port. Thread-safe; the destructor stops the thread.
class FaultyDirectory {
 public:
  enum class Behaviour {
    kAnswer,      // a successful BindResponse with the request's message ID
    kSilent,      // nothing, with the connection left open
    kClose,       // closes the connection
    kGarbage,     // octets that are not BER
    kHugeLength,  // a message header that announces 2 GiB
    kHold,        // as kAnswer, once Release() is called (at once after it)
  };

  FaultyDirectory();
  ~FaultyDirectory();
  FaultyDirectory(const FaultyDirectory&) = delete;
  FaultyDirectory& operator=(const FaultyDirectory&) = delete;

  std::string Url() const;  // ldap://127.0.0.1:PORT
  void Set(Behaviour behaviour) { behaviour_ = behaviour; }
  // How long a request waits before kAnswer answers it (0 at first).
  void SetDelay(std::chrono::milliseconds delay) { delay_ms_ = delay.count(); }
  // Closes the listening socket and every connection; a socket bound to the port that never
  // listens keeps it refusing until Start().
  void Stop();
  void Start();
  // Waits until `count` requests have arrived in all (true), or 30 seconds pass.
  bool WaitForRequests(int count);
  // Requests that arrived under kHold, so far.
  int Held();
  // Answers every held request, and every later one under kHold.
  void Release();

 private:
  asio::awaitable<void> Accept();
  asio::awaitable<void> Serve(std::shared_ptr<asio::ip::tcp::socket> socket);
  void OnThread(void (FaultyDirectory::*step)());  // runs `step` on the thread, waits for it
  void CloseAll();
  void Listen();

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  int holder_ = -1;
  std::vector<std::weak_ptr<asio::ip::tcp::socket>> connections_;  // touched on the thread
  std::atomic<Behaviour> behaviour_{Behaviour::kAnswer};
  std::atomic<long> delay_ms_{0};
  std::mutex mutex_;
  std::condition_variable arrived_;
  int requests_ = 0;
  int held_ = 0;
  bool released_ = false;  // under mutex_
  asio::steady_timer release_{io_, asio::steady_timer::time_point::max()};
  std::thread thread_;
};

}  // namespace quorvane::testing
