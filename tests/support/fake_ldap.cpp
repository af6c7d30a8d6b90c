/*
 * Provides two LDAP peers on loopback for tests. One plays a fixed script over a single connection
 * on the caller's executor; the other runs an io_context on its own thread and serves many
 * connections. Both cut the incoming stream into messages by the BER header, and the second also
 * picks out the message ID and operation to build matching replies. Sockets, the acceptor and the
 * release timer are touched on that thread, so calls from a test are posted to it. Counters and
 * the release flag are shared under a mutex, and the behaviour settings are atomics.
 */
#include "support/fake_ldap.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <future>
#include <optional>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

namespace quorvane::testing {
namespace {

using asio::ip::tcp;
// Makes each awaited operation return its error code in a tuple instead of throwing, so a closed
// or reset connection is an ordinary result here.
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

// The header of the first TLV in `octets`: its tag octet (tags below 31 only, as LDAP's are)
// and the sizes of its header and contents, once its definite length is known.
struct TlvHeader {
  unsigned char tag;
  std::size_t header;
  std::size_t length;
};

// Reads the header alone and does not check that the contents have arrived; callers compare the
// sizes with what they hold. The octets 30 82 01 2c give tag 0x30, header 4 and length 300.
std::optional<TlvHeader> ReadHeader(std::string_view octets) {
  if (octets.size() < 2) return std::nullopt;
  const auto first = static_cast<unsigned char>(octets[1]);
  if (first < 0x80) return TlvHeader{static_cast<unsigned char>(octets[0]), 2, first};
  // In the long form the low seven bits count the length octets that follow, most significant
  // first.
  const std::size_t count = first & 0x7f;
  if (octets.size() < 2 + count) return std::nullopt;
  std::size_t length = 0;
  for (std::size_t i = 0; i < count; ++i) {
    length = length << 8 | static_cast<unsigned char>(octets[2 + i]);
  }
  return TlvHeader{static_cast<unsigned char>(octets[0]), 2 + count, length};
}

// The size of the first whole TLV in `buffered`, once its definite length is known.
std::optional<std::size_t> FrameSize(const std::string& buffered) {
  // The result may be larger than what is buffered, so a caller must compare the two before it
  // cuts a message out.
  auto header = ReadHeader(buffered);
  if (!header) return std::nullopt;
  return header->header + header->length;
}

// What a FaultyDirectory needs of a request: its message ID as encoded (the whole INTEGER, of
// any size: a kept connection's IDs grow), its protocolOp's tag and, for a BindRequest, the
// name.
struct Request {
  std::string id;
  unsigned char op = 0;
  std::string bind_name;
};

std::optional<Request> ReadRequest(std::string_view message) {
  auto outer = ReadHeader(message);
  // The outer SEQUENCE must span the message exactly, with nothing missing and nothing after it.
  if (!outer || outer->tag != 0x30 || outer->header + outer->length != message.size()) {
    return std::nullopt;
  }
  std::string_view rest = message.substr(outer->header);
  auto id = ReadHeader(rest);
  if (!id || id->tag != 0x02 || rest.size() < id->header + id->length) return std::nullopt;
  Request request;
  // The ID keeps its tag and length, so Answer can put it in a reply as it stands, whatever its
  // size: ID 5 is kept as 02 01 05.
  request.id = std::string(rest.substr(0, id->header + id->length));
  rest.remove_prefix(id->header + id->length);
  auto op = ReadHeader(rest);
  if (!op) return std::nullopt;
  request.op = op->tag;
  if (request.op == 0x60) {  // BindRequest: version, name, authentication
    // Version is skipped by its own length to reach the name; the authentication after it is not
    // looked at.
    std::string_view bind = rest.substr(op->header);
    auto version = ReadHeader(bind);
    if (!version || bind.size() < version->header + version->length) return std::nullopt;
    bind.remove_prefix(version->header + version->length);
    auto name = ReadHeader(bind);
    if (!name || name->tag != 0x04 || bind.size() < name->header + name->length) {
      return std::nullopt;
    }
    request.bind_name = std::string(bind.substr(name->header, name->length));
  }
  return request;
}

// Encodes one TLV with the shortest length form: 5 octets of contents get the length 05, 300 get
// 82 01 2c.
std::string Tlv(unsigned char tag, std::string_view contents) {
  std::string out(1, static_cast<char>(tag));
  if (contents.size() < 0x80) {
    out += static_cast<char>(contents.size());
  } else {
    std::string length;
    // The loop yields the lowest octet first, so each one goes in at the front to end up in
    // big-endian order.
    for (std::size_t n = contents.size(); n > 0; n >>= 8) {
      length.insert(length.begin(), static_cast<char>(n & 0xff));
    }
    out += static_cast<char>(0x80 | length.size());
    out += length;
  }
  return out.append(contents);
}

// An LDAPMessage answering `request` with an LDAPResult of `code` (RFC 4511 section 4.1.9),
// empty matchedDN and diagnosticMessage, as OpenLDAP sends them; a search that succeeds finds
// one entry first. Empty for a request that gets no answer.
std::string Answer(const Request& request, int code) {
  // The code is written as a single octet, which holds for the codes Serve passes (0, 49, 51 and
  // 52), all below 128.
  const std::string result =
      Tlv(0x0a, std::string(1, static_cast<char>(code))) + Tlv(0x04, "") + Tlv(0x04, "");
  switch (request.op) {
    case 0x60:  // BindRequest: BindResponse
      return Tlv(0x30, request.id + Tlv(0x61, result));
    case 0x63: {  // SearchRequest: SearchResultEntry (no attributes), SearchResultDone
      std::string out;
      // A failed search gets the SearchResultDone alone. Entry and Done go out in one string, both
      // with the request's ID.
      if (code == 0) {
        out =
            Tlv(0x30, request.id + Tlv(0x64, Tlv(0x04, FaultyDirectory::kFoundDn) + Tlv(0x30, "")));
      }
      return out + Tlv(0x30, request.id + Tlv(0x65, result));
    }
    default:
      return {};
  }
}

// Starts a connect of a new non-blocking socket to 127.0.0.1:`port`; whether it completed
// within `limit` goes to `connected`.
int ConnectWithin(int port, std::chrono::milliseconds limit, bool& connected) {
  // Non-blocking, so that connect returns at once and poll can bound the wait. The descriptor is
  // returned open whether or not the connect completed, and the caller must close it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!connected && errno == EINPROGRESS) {
    // A socket turns writable when its connect fails as well, so SO_ERROR has to confirm success.
    // A poll that times out returns 0 and counts as not connected.
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    connected = ::poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  return fd;
}

}  // namespace

// Port 0 lets the system choose a free one. The socket listens from here on, so a client may
// connect before Serve() runs; the port is copied because Serve() closes the acceptor.
FakeLdapServer::FakeLdapServer(const asio::any_io_executor& executor)
    : acceptor_(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      port_(acceptor_.local_endpoint().port()) {}

std::string FakeLdapServer::Url() const { return "ldap://127.0.0.1:" + std::to_string(Port()); }

asio::awaitable<void> FakeLdapServer::Serve(std::vector<FakeStep> script) {
  auto [accept_error, socket] = co_await acceptor_.async_accept(kAwait);
  // One connection is all a script serves; with the acceptor closed, a second connect is not
  // accepted.
  acceptor_.close();
  if (accept_error) co_return;
  // Lives across steps, since one read can bring several messages and the later ones belong to
  // later kReceive steps.
  std::string buffered;
  char chunk[4096];
  for (const FakeStep& step : script) {
    if (step.kind == FakeStep::Kind::kSend) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(step.octets), kAwait);
      // A failed send ends the script without touching saw_eof_, which is set from reads alone.
      if (ec) break;
      continue;
    }
    if (step.kind == FakeStep::Kind::kDrain) {
      // Octets read past the last received message came first, so they lead what is drained.
      drained_ += buffered;
      buffered.clear();
    }
    // A kReceive step leaves this loop with one whole message. A kDrain step has no way out but a
    // read error, which ends Serve, so steps placed after it do not run.
    for (;;) {
      if (step.kind == FakeStep::Kind::kReceive) {
        auto size = FrameSize(buffered);
        if (size && buffered.size() >= *size) {
          received_.push_back(buffered.substr(0, *size));
          buffered.erase(0, *size);
          break;
        }
      }
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kAwait);
      if (step.kind == FakeStep::Kind::kDrain) drained_.append(chunk, n);
      if (step.kind == FakeStep::Kind::kReceive) buffered.append(chunk, n);
      if (ec) {
        // True for an orderly close alone; a reset ends the script too but leaves this false.
        saw_eof_ = ec == asio::error::eof;
        co_return;
      }
    }
  }
}

// The port is bound and the accept loop queued before the thread starts, so Url() is valid and
// clients can connect as soon as the constructor returns.
FaultyDirectory::FaultyDirectory() : acceptor_(io_) {
  acceptor_ = tcp::acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, Accept(), [](std::exception_ptr e) {
    if (e) ADD_FAILURE() << "the fake directory's accept loop threw";
  });
  thread_ = std::thread([this] {
    // Keeps run() from returning when nothing is pending, as between Stop() and Start(), when the
    // accept loop has ended; OnThread would otherwise wait for ever.
    auto work = asio::make_work_guard(io_);
    io_.run();
  });
}

FaultyDirectory::~FaultyDirectory() {
  // Sockets are closed on the thread while it still runs; after the join nothing else uses the
  // members, and the plain descriptors can be closed here.
  OnThread(&FaultyDirectory::CloseAll);
  io_.stop();
  thread_.join();
  if (filler_ >= 0) ::close(filler_);
  if (holder_ >= 0) ::close(holder_);
}

std::string FaultyDirectory::Url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }

// Blocks until the step has run, which is why the lambda may capture locals by reference. Calling
// it from the directory's own thread would deadlock.
void FaultyDirectory::OnThread(void (FaultyDirectory::*step)()) {
  std::promise<void> done;
  asio::post(io_, [&] {
    (this->*step)();
    done.set_value();
  });
  done.get_future().wait();
}

void FaultyDirectory::CloseAll() {
  asio::error_code ignored;
  // The pending accept then completes with an error, which ends Accept().
  acceptor_.close(ignored);
  CloseSockets();
}

// Must run on the thread. Closing makes a pending read or write fail, and Serve returns; a Serve
// waiting on a timer notices once it next uses the socket.
void FaultyDirectory::CloseSockets(bool reset) {
  asio::error_code ignored;
  for (const auto& weak : connections_) {
    auto socket = weak.lock();
    if (!socket) continue;
    // Lingering for zero seconds turns the close into a reset instead of an orderly end of stream.
    if (reset) socket->set_option(asio::socket_base::linger(true, 0), ignored);
    socket->close(ignored);
  }
  connections_.clear();
}

void FaultyDirectory::CloseConnections(bool reset) {
  // Posted by hand, since OnThread takes steps without parameters and CloseSockets has one.
  std::promise<void> done;
  asio::post(io_, [&] {
    CloseSockets(reset);
    done.set_value();
  });
  done.get_future().wait();
}

bool FaultyDirectory::Stop(Outage outage) {
  // The listening socket has to be gone first, or the bind below would find the port in use.
  OnThread(&FaultyDirectory::CloseAll);
  // SO_REUSEADDR, as the acceptor had: the closed connections leave the port in TIME_WAIT.
  holder_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(holder_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port_));
  if (::bind(holder_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error(std::string("the stopped directory's port could not be held: ") +
                             std::strerror(errno));
  }
  if (outage == Outage::kRefuse) return true;
  if (::listen(holder_, 0) != 0) {
    throw std::runtime_error(std::string("the stopped directory's port could not listen: ") +
                             std::strerror(errno));
  }
  // A backlog of 0 leaves room for one connection in the queue: the filler takes it.
  bool filled = false;
  // Stays open until Start() or the destructor, to keep the queue full.
  filler_ = ConnectWithin(port_, std::chrono::seconds(5), filled);
  // The probe has to time out: only a filler that connected and a probe that did not within 300 ms
  // make the outage a working kDrop.
  bool answered = true;
  ::close(ConnectWithin(port_, std::chrono::milliseconds(300), answered));
  return filled && !answered;
}

// Runs on the thread through OnThread. The earlier accept loop ended when its acceptor closed, so
// a new one is spawned.
void FaultyDirectory::Listen() {
  acceptor_ = tcp::acceptor(
      io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port_)));
  asio::co_spawn(io_, Accept(), [](std::exception_ptr e) {
    if (e) ADD_FAILURE() << "the fake directory's accept loop threw";
  });
}

// Follows a Stop(): the holder must give up the port before Listen can bind it again.
void FaultyDirectory::Start() {
  if (filler_ >= 0) ::close(filler_);
  filler_ = -1;
  ::close(holder_);
  holder_ = -1;
  OnThread(&FaultyDirectory::Listen);
}

bool FaultyDirectory::WaitForRequests(int count) {
  std::unique_lock lock(mutex_);
  // The predicate also covers requests that arrived before the call, and decides the result when
  // time runs out.
  return arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_ >= count; });
}

int FaultyDirectory::Held() {
  std::lock_guard lock(mutex_);
  // Counts arrivals and does not go down when requests are released.
  return held_;
}

int FaultyDirectory::Requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

int FaultyDirectory::Binds(std::string_view name) {
  std::lock_guard lock(mutex_);
  // An empty name counts all binds, so those with an empty name cannot be asked for on their own.
  if (name.empty()) return static_cast<int>(bind_names_.size());
  return static_cast<int>(std::count(bind_names_.begin(), bind_names_.end(), name));
}

int FaultyDirectory::Connections() {
  std::lock_guard lock(mutex_);
  return connections_accepted_;
}

void FaultyDirectory::HoldAgain() {
  std::lock_guard lock(mutex_);
  released_ = false;
}

void FaultyDirectory::Release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  // The flag is set before the cancel, so a woken Serve finds it true. The cancel is posted
  // because the timer belongs to the thread; Serve checks the flag and starts its wait without
  // yielding, so the cancel cannot slip in between.
  asio::post(io_, [this] { release_.cancel(); });
}

asio::awaitable<void> FaultyDirectory::Accept() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
    if (ec) co_return;
    auto shared = std::make_shared<tcp::socket>(std::move(socket));
    // Only a weak pointer is kept: Serve owns the socket, so its return closes the connection.
    connections_.push_back(shared);
    {
      std::lock_guard lock(mutex_);
      ++connections_accepted_;
    }
    asio::co_spawn(io_, Serve(std::move(shared)), [](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "a fake directory connection threw";
    });
  }
}

asio::awaitable<void> FaultyDirectory::Serve(std::shared_ptr<tcp::socket> socket) {
  std::string buffered;
  char chunk[4096];
  for (;;) {
    auto size = FrameSize(buffered);
    if (!size || buffered.size() < *size) {
      // Gives up on a connection whose message is still incomplete after 64 KiB.
      if (buffered.size() > 65536) co_return;
      auto [ec, n] = co_await socket->async_read_some(asio::buffer(chunk), kAwait);
      if (ec) co_return;
      buffered.append(chunk, n);
      continue;
    }
    // A message that does not parse still counts as an arrival; it gets no LDAP answer, but
    // kClose, kGarbage and kHugeLength apply to it all the same.
    const std::optional<Request> request = ReadRequest(std::string_view(buffered).substr(0, *size));
    buffered.erase(0, *size);
    // The behaviour is taken before the arrival is told, so that a test which changes it once
    // it sees the request cannot change how this request is treated.
    const int for_searches = search_behaviour_.load();
    const Behaviour behaviour = request && request->op == 0x63 && for_searches >= 0
                                    ? static_cast<Behaviour>(for_searches)
                                    : behaviour_.load();
    {
      std::lock_guard lock(mutex_);
      ++requests_;
      if (request && request->op == 0x60) bind_names_.push_back(request->bind_name);
      if (behaviour == Behaviour::kHold) ++held_;
    }
    arrived_.notify_all();
    if (behaviour == Behaviour::kHold) {
      // The timer never expires by itself, so a wake-up means a cancel, and the flag is checked
      // again. The lock is dropped before the wait, since Release() needs it.
      for (;;) {
        {
          std::lock_guard lock(mutex_);
          if (released_) break;
        }
        co_await release_.async_wait(kAwait);  // cancelled by Release()
      }
    }
    // Delays this connection's later requests too, as they are read one after another; other
    // connections go on.
    if (const long delay = delay_ms_.load(); behaviour == Behaviour::kAnswer && delay > 0) {
      asio::steady_timer timer(io_, std::chrono::milliseconds(delay));
      co_await timer.async_wait(kAwait);
    }
    std::string reply;
    switch (behaviour) {
      case Behaviour::kAnswer:
      case Behaviour::kHold:
        if (request) reply = Answer(*request, 0);
        break;
      case Behaviour::kBusy:
        if (request) reply = Answer(*request, 51);
        break;
      case Behaviour::kUnavailable:
        if (request) reply = Answer(*request, 52);
        break;
      case Behaviour::kRefuse:
        if (request) reply = Answer(*request, 49);
        break;
      case Behaviour::kSilent:
        // Goes on to the next request, with the connection left open.
        continue;
      case Behaviour::kClose:
        co_return;
      case Behaviour::kGarbage:
        reply = "not an LDAP message";
        break;
      case Behaviour::kHugeLength:
        // The length octets 7f ff ff ff announce 2147483647 octets, of which two follow.
        reply = std::string("\x30\x84\x7f\xff\xff\xff\x02\x01", 8);
        break;
    }
    // Nothing to send for an operation Answer does not know, or for a message that did not parse.
    if (reply.empty()) continue;
    auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(reply), kAwait);
    if (ec) co_return;
  }
}

}  // namespace quorvane::testing
