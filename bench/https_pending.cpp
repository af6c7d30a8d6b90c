// Memory and threads of pending HTTPS calls: holds N calls of one quorvane::https::Client on a
// server that never answers them (the tests' HTTPS server, in a child process, on loopback),
// and reports this process's resident memory per pending call and its thread count, before
// the calls and with all of them pending. The client side is the server's own code for a
// pending Duo push: one easy handle and one awaiting coroutine per call, no thread.
//
//   https_pending [--calls N] [--http2]
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "https/client.h"
#include "support/fake_https.h"
#include "support/test_ca.h"

namespace {

using quorvane::https::Client;
using quorvane::https::Limits;
using quorvane::https::Request;

long StatusField(const char* name) {  // a "Name:   value kB" line of /proc/self/status
  std::ifstream status("/proc/self/status");
  std::string line;
  std::string prefix = std::string(name) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The requests are named locals: g++ 12 mishandles an aggregate temporary inside a co_await
// expression.
asio::awaitable<void> Call(const Client& client, std::string url) {
  Request request{"POST", std::move(url), {}, "pending"};
  auto result = co_await client.Send(std::move(request), Limits{});
  (void)result;
}

asio::awaitable<void> WarmUp(const Client& client, std::string url, std::promise<bool>& done) {
  Request request{"GET", std::move(url), {}, ""};
  auto result = co_await client.Send(std::move(request), Limits{});
  done.set_value(result.has_value());
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 10000;
  bool http2 = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--calls" && i + 1 < argc) {
      calls = std::atoi(argv[++i]);
    } else if (arg == "--http2") {
      http2 = true;
    } else {
      std::fprintf(stderr, "usage: %s [--calls N] [--http2]\n", argv[0]);
      return 2;
    }
  }
  if (calls < 1 || calls > 100000) {
    std::fprintf(stderr, "https_pending: --calls must be 1 to 100000\n");
    return 2;
  }
  RaiseDescriptorLimit();

  quorvane::testing::TestCa ca;
  quorvane::testing::TestCertificate certificate = ca.Issue({"localhost"});
  int port_pipe[2];
  int ready_pipe[2];
  if (pipe(port_pipe) != 0 || pipe(ready_pipe) != 0) return 1;

  // The server in a child, so that its memory is not counted; it tells its port, then writes
  // one byte once all calls (and the warm-up call) have reached it.
  pid_t server_pid = fork();
  if (server_pid < 0) return 1;
  if (server_pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the measuring process
    quorvane::testing::FakeHttpsServer server(certificate, http2);
    server.SetResponder([](const quorvane::testing::FakeRequest& r) {
      return r.target == "/warm-up" ? quorvane::testing::FakeReply::Answer(200, "{}")
                                    : quorvane::testing::FakeReply::Hold();
    });
    int port = server.Port();
    if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(1);
    bool all = server.WaitForRequests(static_cast<std::size_t>(calls) + 1, std::chrono::minutes(5));
    char byte = all ? 'y' : 'n';
    if (write(ready_pipe[1], &byte, 1) != 1) _exit(1);
    pause();  // held until the parent kills it
    _exit(0);
  }
  int port = 0;
  if (read(port_pipe[0], &port, sizeof port) != sizeof port) return 1;
  std::string base = "https://127.0.0.1:" + std::to_string(port);

  quorvane::https::ClientOptions options;
  options.trusted_pem = ca.Pem();
  options.proxy_env = {};
  auto client = Client::Create(std::move(options));
  if (!client) {
    std::fprintf(stderr, "https_pending: %s\n", client.error().Text().c_str());
    return 1;
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  // Warm-up: one answered call, so that libcurl, OpenSSL and the pool are set up before the
  // first measurement.
  {
    std::promise<bool> done;
    asio::co_spawn(io, WarmUp(**client, base + "/warm-up", done), asio::detached);
    if (!done.get_future().get()) {
      std::fprintf(stderr, "https_pending: the warm-up call failed\n");
      kill(server_pid, SIGKILL);
      return 1;
    }
  }
  long rss_before = StatusField("VmRSS");
  std::size_t heap_before = mallinfo2().uordblks + mallinfo2().hblkhd;
  long threads_before = StatusField("Threads");

  for (int i = 0; i < calls; ++i) {
    asio::co_spawn(io, Call(**client, base + "/auth/v2/auth"), asio::detached);
  }
  char byte = 'n';
  if (read(ready_pipe[0], &byte, 1) != 1 || byte != 'y') {
    std::fprintf(stderr, "https_pending: not every call reached the server\n");
  }
  long rss_pending = StatusField("VmRSS");
  std::size_t heap_pending = mallinfo2().uordblks + mallinfo2().hblkhd;
  long threads_pending = StatusField("Threads");

  std::printf(
      "%-8s %6d pending: VmRSS %ld KiB -> %ld KiB, %.1f KiB per pending call (heap in use %.1f "
      "KiB per call); threads %ld -> %ld\n",
      http2 ? "HTTP/2" : "HTTP/1.1", calls, rss_before, rss_pending,
      static_cast<double>(rss_pending - rss_before) / calls,
      (static_cast<double>(heap_pending) - static_cast<double>(heap_before)) / 1024 / calls,
      threads_before, threads_pending);

  kill(server_pid, SIGKILL);
  waitpid(server_pid, nullptr, 0);
  client->reset();  // ends the pending calls
  work.reset();
  runner.join();
  return byte == 'y' ? 0 : 1;
}
