// tls_bench: what a full and a resumed TLS handshake cost the directory client. It opens an
// ldaps connection, binds as the user and closes, sequentially, through an OpenSSL front
// (tests/ldap/tls_front.*) that relays to a plain LDAP listener on this machine; first with
// the kept sessions dropped before every connection (each handshake a full one), then with
// them kept (each handshake resumed). Prints per connection: wall time, the client thread's
// CPU and the front's CPU (the rest of the process), in µs.
//
//   tls_bench --ldap-port PORT --tls-dir DIR --dn DN --password-file FILE [--connections N]
//
// DIR holds the fixture's server.pem, server.key and ca.pem (tests/fixtures/slapd/start-slapd).
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "ldap/connection.h"
#include "ldap/internal/transport.h"
#include "ldap/tls_front.h"

namespace {

using Clock = std::chrono::steady_clock;

double CpuMicros(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec +
         ru.ru_stime.tv_usec;
}

asio::awaitable<bool> OpenBindClose(std::string url, std::string dn, std::string password,
                                    bool forget, bool& resumed) {
  if (forget) quorvane::ldap::internal::ForgetTlsSessions();
  auto connection = co_await quorvane::ldap::Connection::Open(std::move(url));
  if (!connection) co_return false;
  auto bound = co_await (*connection)->SimpleBind(std::move(dn), std::move(password));
  co_await (*connection)->Close();
  resumed = (*connection)->ResumedTls();
  co_return bound.has_value();
}

[[noreturn]] void Usage() {
  std::fputs(
      "usage: tls_bench --ldap-port PORT --tls-dir DIR --dn DN --password-file FILE "
      "[--connections N]\n",
      stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  int ldap_port = 0;
  long connections = 2000;
  std::string tls_dir, dn, password;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--ldap-port") {
      ldap_port = std::atoi(value.c_str());
    } else if (flag == "--tls-dir") {
      tls_dir = value;
    } else if (flag == "--dn") {
      dn = value;
    } else if (flag == "--connections") {
      connections = std::atol(value.c_str());
    } else if (flag == "--password-file") {
      std::ifstream in(value);
      password.assign(std::istreambuf_iterator<char>(in), {});
      if (password.ends_with('\n')) password.pop_back();
    } else {
      Usage();
    }
  }
  if (ldap_port <= 0 || tls_dir.empty() || dn.empty() || password.empty() || connections < 1) {
    Usage();
  }
  ::setenv("SSL_CERT_FILE", (tls_dir + "/ca.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", tls_dir.c_str(), 1);
  quorvane::testing::TlsFront front(tls_dir + "/server.pem", tls_dir + "/server.key", ldap_port);
  const std::string url = "ldaps://127.0.0.1:" + std::to_string(front.Port());

  fmt::print("== TLS handshakes of the directory client, {} sequential ldaps binds each\n",
             connections);
  fmt::print("{:<10} {:>9} {:>9} {:>13} {:>12} {:>8}\n", "handshake", "resumed", "failed",
             "wall us/conn", "client CPU", "front CPU");
  for (bool forget : {true, false}) {
    asio::io_context io;
    long failed = 0, resumed_count = 0;
    const double client_before = CpuMicros(RUSAGE_THREAD);
    const double all_before = CpuMicros(RUSAGE_SELF);
    const auto begin = Clock::now();
    for (long i = 0; i < connections; ++i) {
      bool resumed = false;
      bool ok = false;
      asio::co_spawn(io, OpenBindClose(url, dn, password, forget, resumed),
                     [&ok](std::exception_ptr e, bool r) { ok = !e && r; });
      io.restart();
      io.run();
      failed += ok ? 0 : 1;
      resumed_count += resumed ? 1 : 0;
    }
    const double wall = std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
    const double client = CpuMicros(RUSAGE_THREAD) - client_before;
    const double all = CpuMicros(RUSAGE_SELF) - all_before;
    fmt::print("{:<10} {:>9} {:>9} {:>13.1f} {:>12.1f} {:>8.1f}\n", forget ? "full" : "resumed",
               resumed_count, failed, wall / connections, client / connections,
               (all - client) / connections);
  }
  return 0;
}
