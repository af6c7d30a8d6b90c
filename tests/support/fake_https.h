// A small HTTPS server for tests: it listens on 127.0.0.1 with a certificate of the test's
// (see test_ca.h), speaks HTTP/1.1 with keep-alive, and HTTP/2 when asked to (chosen by ALPN,
// so a client that offers only http/1.1 still gets it), records every request and answers each as
// the test's responder says: a reply, no reply at all (the connection stays open and silent
// until the client closes it or the server stops), or closing the connection unanswered.
//
// It runs on a thread of its own from construction to destruction, so a test's client may
// run on any io_context, RunSync's included. The responder is called on that thread, one
// request at a time. The accessors are safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_ca.h"

namespace quorvane::testing {

struct FakeRequest {
  std::string method;
  std::string target;  // as on the request line: "/path?query"
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  std::size_t connection = 0;  // which TCP connection carried it, counted from 1
  std::string protocol;        // "http/1.1" or "h2"

  // The value of the first header named `name` (any case); empty when there is none.
  std::string Header(std::string_view name) const;
};

struct FakeReply {
  enum class Action {
    kAnswer,           // send status, headers and body (with Content-Length)
    kHold,             // never answer
    kClose,            // close the connection without answering
    kAnswerAtRelease,  // over HTTP/1.1, answer once Release() is called (at once after it);
                       // over HTTP/2, at once
  };
  Action action = Action::kAnswer;
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length
  // Over HTTP/1.1, an answer waits this long first (the connection's later requests with it).
  std::chrono::milliseconds delay{0};

  static FakeReply Answer(int status, std::string body) {
    return {Action::kAnswer, status, std::move(body), {}, {}};
  }
  static FakeReply Hold() { return {Action::kHold, 0, {}, {}, {}}; }
  static FakeReply Close() { return {Action::kClose, 0, {}, {}, {}}; }
  static FakeReply AnswerAtRelease(int status, std::string body) {
    return {Action::kAnswerAtRelease, status, std::move(body), {}, {}};
  }
  static FakeReply AnswerAfter(std::chrono::milliseconds delay, int status, std::string body) {
    return {Action::kAnswer, status, std::move(body), {}, delay};
  }
};

using FakeResponder = std::function<FakeReply(const FakeRequest&)>;

// Replies in the given order, the last one again for every later request.
FakeResponder Script(std::vector<FakeReply> replies);

class FakeHttpsServer {
 public:
  // Serves `certificate`; answers 200 with an empty body until SetResponder says otherwise.
  // With `http2`, h2 is selected for clients that offer it; many requests then share one
  // connection, each on its own stream (an HTTP/2 request's ":authority" is recorded as its
  // "Host" header, its other pseudo-headers as method and target).
  // `max_streams` (when not 0) is announced as SETTINGS_MAX_CONCURRENT_STREAMS.
  explicit FakeHttpsServer(TestCertificate certificate, bool http2 = false,
                           std::uint32_t max_streams = 0);
  ~FakeHttpsServer();  // closes every connection, held ones included, and joins the thread
  FakeHttpsServer(const FakeHttpsServer&) = delete;
  FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

  void SetResponder(FakeResponder responder);
  // Sends the replies that wait for it, and lets every later one go at once.
  void Release();

  int Port() const { return port_; }
  // "https://HOST:PORT" + path; HOST must be a name of the certificate that leads to
  // 127.0.0.1 (or a name a proxy maps there).
  std::string Url(std::string_view path, std::string_view host = "127.0.0.1") const;

  std::vector<FakeRequest> Requests() const;
  std::size_t Connections() const;  // TCP connections accepted so far
  // Blocks until at least `count` requests have arrived, or `limit` passes (false then).
  bool WaitForRequests(std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace quorvane::testing
