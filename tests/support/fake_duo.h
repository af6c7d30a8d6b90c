// A Duo Auth API service of our own for tests: HTTPS on 127.0.0.1 with the test CA's server
// certificate (tests/fixtures/duo), HTTP/1.1 with kept-alive connections. It records every
// request, checks its signature with code of its own (HMAC-SHA1 over the signed text it
// rebuilds from what arrived), and answers from a script: replies taken in order, then the
// default reply. A held reply is not sent until Release(), so a test can keep calls pending
// or stage a service that accepts a call and never answers.
// The service runs on a thread of its own; its methods may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvane::testing {

struct FakeDuoReply {
  int status = 200;
  std::string body;
  bool hold = false;  // answer only at Release(), with the reply given there
};

struct FakeDuoRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  std::multimap<std::string, std::string> params;  // the form body decoded
  // Empty when the request is signed with the service's keys for its host; else what is wrong.
  std::string signature_problem;

  std::string Header(const std::string& name) const;  // first of that name, any case; or ""
};

class FakeDuo {
 public:
  // `api_host` is the host as the client is configured with it (its case kept), for the
  // signature check; "{port}" in it stands for the service's port.
  FakeDuo(std::string integration_key, std::string secret_key,
          std::string api_host = "127.0.0.1:{port}");
  ~FakeDuo();  // closes every connection, held ones included
  FakeDuo(const FakeDuo&) = delete;
  FakeDuo& operator=(const FakeDuo&) = delete;

  int Port() const { return port_; }
  const std::string& ApiHost() const { return api_host_; }

  // Replies for the next requests, in order; afterwards `SetDefault`'s (200, Stat "OK").
  void Script(std::vector<FakeDuoReply> replies);
  void SetDefault(FakeDuoReply reply);
  // Answers every held request, and every later one that asks to be held, with `reply`.
  void Release(FakeDuoReply reply);

  std::vector<FakeDuoRequest> Requests() const;
  // Waits until `count` requests have arrived in all (false after `limit`, so that a broken
  // client fails the test instead of hanging it).
  bool WaitForRequests(std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  class Impl;

 private:
  std::string api_host_;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
};

// Plainly fake keys for the tests.
inline constexpr const char* kFakeDuoIKey = "DIFAKEINTEGRATIONKEY";
inline constexpr const char* kFakeDuoSKey = "fake-duo-secret-key-0123456789abcdefghij";

// Replies as the service gives them: a check that succeeds, a push allowed, a push denied.
inline constexpr const char* kDuoCheckOk = R"({"stat":"OK","response":{"time":1357020061}})";
inline constexpr const char* kDuoAllow =
    R"({"stat":"OK","response":{"result":"allow","status":"allow"}})";
inline constexpr const char* kDuoDeny =
    R"({"stat":"OK","response":{"result":"deny","status":"deny"}})";

// The test CA that signed the fake service's certificate, as PEM text.
std::string FakeDuoCaPem();

}  // namespace quorvane::testing
