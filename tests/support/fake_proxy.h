// A small HTTP proxy for tests that serves CONNECT only: it listens on 127.0.0.1, reads
// "CONNECT host:port HTTP/1.1", records the target, and tunnels the connection to
// 127.0.0.1:port whatever the host, so a client can name a host the certificate holds while
// every byte stays on loopback. Other methods get 405. Runs on a thread of its own from
// construction to destruction; the accessors are safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quorvane::testing {

class FakeProxy {
 public:
  FakeProxy();
  ~FakeProxy();  // closes every tunnel and joins the thread
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  int Port() const { return port_; }
  std::string Url() const;  // "http://127.0.0.1:PORT"

  // The targets of the CONNECT requests so far ("host:port"), in order.
  std::vector<std::string> Targets() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace quorvane::testing
