// A scripted LDAP peer for the faults a real server will not stage: it listens on 127.0.0.1,
// accepts one connection, plays its script and records what the client sent. It frames
// messages by their BER header only and knows nothing else of LDAP, so scripts hold the
// exact octets to send. Run Serve() next to the client, e.g. `co_await (server.Serve(script)
// && Client(server.Url()))`; the server object must outlive Serve().
#pragma once

#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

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

}  // namespace quorvane::testing
