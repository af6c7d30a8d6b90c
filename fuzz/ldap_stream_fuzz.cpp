// Serves any octets as a directory's side of a connection over a unix stream socket, then
// closes it: the connection binds and searches through whatever the input holds (responses,
// unexpected messages, broken or cut frames), and each operation must end with a result or an
// error, never crash, hang or read out of bounds. An input is what a directory sends; the
// seeds are replies in the order a bind (message 1) and a search (message 2) read them.
// An input whose first octet has its high bit set (no LDAP stream begins so) is sent in
// pieces of (that octet & 0x7f) + 1 octets with a pass of the event loop between them, so that
// messages and their headers arrive cut across reads.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/log.h"
#include "ldap/connection.h"

namespace {

using asio::local::stream_protocol;
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

struct Directory {
  Directory() : acceptor(io) {
    ::signal(SIGPIPE, SIG_IGN);
    std::string dir = (std::filesystem::temp_directory_path() / "quorvane-fuzz-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    path = dir + "/ldapi";
    stream_protocol::endpoint endpoint(path);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen();
    null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  asio::io_context io;
  stream_protocol::acceptor acceptor;
  std::string path;
  int null_fd = -1;
};

// Lives as long as the fuzzing process; its socket and directory go at exit.
Directory& TheDirectory() {
  static Directory* directory = [] {
    auto* d = new Directory();
    std::atexit([] {
      const std::string path = TheDirectory().path;
      ::unlink(path.c_str());
      ::rmdir(path.substr(0, path.rfind('/')).c_str());
    });
    return d;
  }();
  return *directory;
}

// Sends the input, ends the sending side and reads what the client writes until it closes.
asio::awaitable<void> Serve(Directory& directory, std::string octets) {
  auto [accept_error, socket] = co_await directory.acceptor.async_accept(kAwait);
  if (accept_error) std::abort();
  std::size_t piece = octets.size();
  std::string_view rest = octets;
  if (!rest.empty() && static_cast<unsigned char>(rest.front()) >= 0x80) {
    piece = (static_cast<unsigned char>(rest.front()) & 0x7f) + 1u;
    rest.remove_prefix(1);
  }
  asio::steady_timer pass(socket.get_executor());
  while (!rest.empty()) {
    const std::string_view now = rest.substr(0, piece);
    rest.remove_prefix(now.size());
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(now), kAwait);
    if (ec) break;
    // An expired timer completes on the loop's next turn, after the client's read of this piece.
    pass.expires_after(std::chrono::seconds(0));
    co_await pass.async_wait(kAwait);
  }
  asio::error_code ignored;
  socket.shutdown(stream_protocol::socket::shutdown_send, ignored);
  char chunk[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kAwait);
    if (ec) break;
  }
}

// A failure must say what went wrong: the result, or how the stream broke.
void CheckFailure(const quorvane::Error& error) {
  if (error.Text().empty()) std::abort();
}

asio::awaitable<void> Client(Directory& directory) {
  const quorvane::Logger quiet(directory.null_fd, "");
  quorvane::ldap::Options options;
  options.open_timeout = std::chrono::seconds(5);
  options.response_timeout = std::chrono::seconds(5);
  options.process_log = &quiet;
  options.dump_fd = directory.null_fd;
  auto connection = co_await quorvane::ldap::Connection::Open("ldapi://" + directory.path, options);
  if (!connection) std::abort();
  auto bound = co_await (*connection)->SimpleBind("cn=fuzz,dc=quorvane,dc=test", "fuzz-password");
  if (!bound) CheckFailure(bound.error());
  auto found = co_await (*connection)->Search("dc=quorvane,dc=test", "(uid=fuzz)");
  if (!found) CheckFailure(found.error());
  co_await (*connection)->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Directory& directory = TheDirectory();
  std::string octets(reinterpret_cast<const char*>(data), size);
  asio::co_spawn(directory.io, Serve(directory, std::move(octets)), asio::detached);
  asio::co_spawn(directory.io, Client(directory), asio::detached);
  directory.io.restart();
  directory.io.run();
  return 0;
}
