#include "ldap/internal/transport.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/ssl.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include "ldap/internal/name_cache.h"
#include "ldap/url.h"

namespace quorvane::ldap::internal {

// Only for transports whose CanTry() says so.
std::tuple<asio::error_code, std::size_t> Transport::TrySend(asio::const_buffer) {
  return {asio::error::operation_not_supported, 0};
}
std::optional<std::tuple<asio::error_code, std::size_t>> Transport::TryRead(asio::mutable_buffer) {
  return std::tuple(asio::error_code(asio::error::operation_not_supported), std::size_t{0});
}
asio::awaitable<std::tuple<asio::error_code>> Transport::WaitReadable() {
  co_return std::tuple(asio::error_code(asio::error::operation_not_supported));
}

namespace {

// A peek that takes nothing from the socket: its end (0), an error, or octets count as pending.
bool SocketEndPending(int fd) {
  char octet;
  const ssize_t n = ::recv(fd, &octet, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  return true;
}

using asio::ip::tcp;
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

// How long sending close_notify may take before the socket is closed regardless.
constexpr std::chrono::seconds kShutdownLimit(5);

// ReadSome and Write hand out the stream's own awaitable operation rather than a coroutine
// around it, which would cost a frame per call.
template <class Stream>
class StreamTransport final : public Transport {
 public:
  explicit StreamTransport(Stream stream) : stream_(std::move(stream)) {}

  asio::awaitable<std::tuple<asio::error_code, std::size_t>> ReadSome(
      asio::mutable_buffer buffer) override {
    return stream_.async_read_some(buffer, kAwait);
  }
  asio::awaitable<std::tuple<asio::error_code, std::size_t>> Write(
      asio::const_buffer data) override {
    return asio::async_write(stream_, data, kAwait);
  }
  asio::awaitable<asio::error_code> Shutdown() override { co_return asio::error_code(); }
  asio::error_code Close() override {
    asio::error_code ec;
    stream_.close(ec);
    return ec;
  }
  void Cancel() override {
    asio::error_code ignored;
    stream_.cancel(ignored);
    stream_.shutdown(Stream::shutdown_both, ignored);
  }

  // MSG_DONTWAIT keeps these from waiting whatever Asio has made of the descriptor's mode.
  bool CanTry() const override { return true; }
  std::tuple<asio::error_code, std::size_t> TrySend(asio::const_buffer data) override {
    const ssize_t n =
        ::send(stream_.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return {asio::error_code(), static_cast<std::size_t>(n)};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {asio::error_code(), 0};
    return {asio::error_code(errno, asio::error::get_system_category()), 0};
  }
  std::optional<std::tuple<asio::error_code, std::size_t>> TryRead(
      asio::mutable_buffer buffer) override {
    const ssize_t n = ::recv(stream_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) return std::tuple(asio::error_code(), static_cast<std::size_t>(n));
    if (n == 0) return std::tuple(asio::error_code(asio::error::eof), std::size_t{0});
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    return std::tuple(asio::error_code(errno, asio::error::get_system_category()), std::size_t{0});
  }
  asio::awaitable<std::tuple<asio::error_code>> WaitReadable() override {
    return stream_.async_wait(Stream::wait_read, kAwait);
  }
  bool EndPending() override { return SocketEndPending(stream_.native_handle()); }

 private:
  Stream stream_;
};

// The last session each directory host and port issued, for resuming the next connection to
// it (RFC 8446 section 2.2; RFC 5077 for TLS 1.2). Only sessions from handshakes whose
// certificate was verified for that host are kept, and the store belongs to one set of trusted
// roots, so a resumed session never stands in for a check that a full handshake would fail.
class SessionStore {
 public:
  struct Free {
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
  };
  using Session = std::unique_ptr<SSL_SESSION, Free>;

  Session Get(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(key);
    if (found == sessions_.end()) return nullptr;
    SSL_SESSION_up_ref(found->second.get());
    return Session(found->second.get());
  }
  void Put(const std::string& key, Session session) {
    Session old;  // freed after the lock is released
    std::lock_guard lock(mutex_);
    old = std::exchange(sessions_[key], std::move(session));
  }
  void Forget(const std::string& key) {
    Session old;
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(key);
    if (found == sessions_.end()) return;
    old = std::move(found->second);
    sessions_.erase(found);
  }
  void Clear() {
    std::unordered_map<std::string, Session> old;
    std::lock_guard lock(mutex_);
    old.swap(sessions_);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, Session> sessions_;  // by host '\0' port
};

// What the new-session callback needs of a connection, reached through the SSL's ex_data.
struct SessionSlot {
  std::shared_ptr<SessionStore> store;
  std::string key;
};

int SessionSlotIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// TLS 1.3 tickets arrive after the handshake, on a later read; each replaces the one kept.
int KeepNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* slot = static_cast<SessionSlot*>(SSL_get_ex_data(ssl, SessionSlotIndex()));
  if (slot == nullptr || SSL_get_verify_result(ssl) != X509_V_OK ||
      SSL_SESSION_is_resumable(session) != 1) {
    return 0;  // OpenSSL frees it
  }
  slot->store->Put(slot->key, SessionStore::Session(session));
  return 1;  // the store owns the reference now
}

// One context for all TLS connections, rebuilt (with an empty session store) only when the
// variables that name the trusted roots change (tests set SSL_CERT_FILE; the server never does).
struct TlsContextEntry {
  std::string key;
  std::shared_ptr<asio::ssl::context> context;
  std::shared_ptr<SessionStore> sessions;
};
std::atomic<std::shared_ptr<const TlsContextEntry>> tls_context_cache;

class TlsTransport final : public Transport {
 public:
  TlsTransport(std::shared_ptr<const TlsContextEntry> tls, tcp::socket socket, std::string key)
      : tls_(std::move(tls)),
        stream_(std::move(socket), *tls_->context),
        slot_{tls_->sessions, std::move(key)} {
    SSL_set_ex_data(stream_.native_handle(), SessionSlotIndex(), &slot_);
  }

  asio::ssl::stream<tcp::socket>& Stream() { return stream_; }
  SessionStore& Sessions() { return *slot_.store; }
  const std::string& SessionKey() const { return slot_.key; }

  asio::awaitable<std::tuple<asio::error_code, std::size_t>> ReadSome(
      asio::mutable_buffer buffer) override {
    return stream_.async_read_some(buffer, kAwait);
  }
  asio::awaitable<std::tuple<asio::error_code, std::size_t>> Write(
      asio::const_buffer data) override {
    return asio::async_write(stream_, data, kAwait);
  }
  asio::awaitable<asio::error_code> Shutdown() override {
    // Marking the peer's close_notify as received makes the shutdown send ours and finish,
    // instead of waiting for an answer that RFC 8446 section 6.1 does not require.
    SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
    Deadline deadline(stream_.get_executor(), kShutdownLimit);
    auto step = deadline.Guard([this] { Cancel(); });
    auto [ec] = co_await stream_.async_shutdown(kAwait);
    if (deadline.Expired()) co_return asio::error_code();
    co_return ec;
  }
  asio::error_code Close() override {
    asio::error_code ec;
    stream_.lowest_layer().close(ec);
    return ec;
  }
  void Cancel() override {
    asio::error_code ignored;
    stream_.lowest_layer().cancel(ignored);
    stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
  }
  bool Resumed() const override {
    return SSL_session_reused(const_cast<TlsTransport*>(this)->stream_.native_handle()) == 1;
  }
  // A record already decrypted counts too (a close_notify, say).
  bool EndPending() override {
    return SSL_pending(stream_.native_handle()) > 0 ||
           SocketEndPending(stream_.lowest_layer().native_handle());
  }

 private:
  std::shared_ptr<const TlsContextEntry> tls_;  // outlives the stream built on it
  asio::ssl::stream<tcp::socket> stream_;
  SessionSlot slot_;
};

asio::awaitable<std::expected<tcp::socket, Error>> ConnectTcp(const std::string& host,
                                                              const std::string& port,
                                                              Deadline& deadline) {
  NameCache& names = ProcessNameCache();
  auto endpoints = co_await names.Resolve(host, port, &deadline);
  if (!endpoints) co_return std::unexpected(endpoints.error());
  tcp::socket socket(co_await asio::this_coro::executor);
  // Each address in turn. The socket is opened here, not by async_connect: Asio's range
  // connect reports a socket() that failed (EMFILE) as "Operation aborted".
  asio::error_code ec = asio::error::host_not_found;
  const tcp::endpoint* answered = nullptr;
  for (const tcp::endpoint& endpoint : **endpoints) {
    asio::error_code ignored;
    socket.close(ignored);
    socket.open(endpoint.protocol(), ec);
    if (ec) {
      co_return std::unexpected(
          Errorf("dial tcp {}: socket: {}", JoinHostPort(host, port), ec.message()));
    }
    auto step = deadline.Guard([&socket] {
      asio::error_code ignored;
      socket.cancel(ignored);
    });
    if (!step) {
      ec = asio::error::operation_aborted;
      break;
    }
    std::tie(ec) = co_await socket.async_connect(endpoint, kAwait);
    answered = &endpoint;
    if (!ec) break;
    if (ec == asio::error::operation_aborted) break;
  }
  if (ec) {
    if (ec != asio::error::operation_aborted) names.ConnectFailed(host, port);
    co_return std::unexpected(Errorf("dial tcp {}: {}", JoinHostPort(host, port), ec.message()));
  }
  if (answered != &(*endpoints)->front()) names.ConnectedTo(host, port, *answered);
  socket.set_option(tcp::no_delay(true), ec);
  co_return std::move(socket);
}

std::string TrustKey() {
  std::string key;
  for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    const char* value = std::getenv(name);
    key += value != nullptr ? value : "";
    key += '\0';
  }
  return key;
}

std::expected<std::shared_ptr<const TlsContextEntry>, Error> SystemTlsContext() {
  std::string key = TrustKey();
  if (auto cached = tls_context_cache.load(); cached != nullptr && cached->key == key) {
    return cached;
  }
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  asio::error_code ec;
  context->set_default_verify_paths(ec);
  if (ec) return std::unexpected(Errorf("tls: loading the trusted roots: {}", ec.message()));
  context->set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX_set_session_cache_mode(context->native_handle(),
                                 SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context->native_handle(), KeepNewSession);
  auto entry = std::make_shared<const TlsContextEntry>(
      TlsContextEntry{std::move(key), std::move(context), std::make_shared<SessionStore>()});
  tls_context_cache.store(entry);
  return entry;
}

// What a step that the opening's deadline ended early returns; Open names the expiry instead.
Error Aborted() { return Error(asio::error_code(asio::error::operation_aborted).message()); }

std::string TlsErrorText(const asio::error_code& ec, SSL* ssl) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return fmt::format("tls: {}: {}", ec.message(), X509_verify_cert_error_string(verify));
  }
  return fmt::format("tls: {}", ec.message());
}

}  // namespace

asio::awaitable<DialResult> DialTcp(const std::string& host, const std::string& port,
                                    Deadline& deadline) {
  auto socket = co_await ConnectTcp(host, port, deadline);
  if (!socket) co_return std::unexpected(socket.error());
  co_return std::make_unique<StreamTransport<tcp::socket>>(std::move(*socket));
}

asio::awaitable<DialResult> DialTls(const std::string& host, const std::string& port,
                                    Deadline& deadline) {
  auto context = SystemTlsContext();
  if (!context) co_return std::unexpected(context.error());
  auto socket = co_await ConnectTcp(host, port, deadline);
  if (!socket) co_return std::unexpected(socket.error());
  auto tls =
      std::make_unique<TlsTransport>(std::move(*context), std::move(*socket), host + '\0' + port);
  SSL* ssl = tls->Stream().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Host-name check (RFC 6125 section 6.4): names are matched only against the
  // subjectAltName entries, without the common-name fallback that section 6.4.4 allows, and a
  // wildcard only as a whole left-most label (section 6.4.3).
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  asio::error_code not_ip;
  asio::ip::make_address(host, not_ip);
  if (!not_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      co_return std::unexpected(Errorf("tls: cannot check a certificate for address {}", host));
    }
  } else {
    // RFC 6066 section 3: the server name is a host name, never a literal address.
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1 ||
        SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
      co_return std::unexpected(Errorf("tls: cannot check a certificate for host {}", host));
    }
  }
  SessionStore::Session offered = tls->Sessions().Get(tls->SessionKey());
  if (offered != nullptr) SSL_set_session(ssl, offered.get());  // takes its own reference
  auto step = deadline.Guard([transport = tls.get()] { transport->Cancel(); });
  if (!step) co_return std::unexpected(Aborted());
  auto [ec] = co_await tls->Stream().async_handshake(asio::ssl::stream_base::client, kAwait);
  if (ec) {
    // A server that fails a handshake on the session it was offered gets none next time.
    if (offered != nullptr) tls->Sessions().Forget(tls->SessionKey());
    co_return std::unexpected(Error(TlsErrorText(ec, ssl)));
  }
  co_return std::move(tls);
}

void ForgetTlsSessions() {
  if (auto cached = tls_context_cache.load()) cached->sessions->Clear();
}

asio::awaitable<DialResult> DialUnix(const std::string& path, Deadline& deadline) {
  using asio::local::stream_protocol;
  stream_protocol::endpoint endpoint;
  try {
    endpoint = stream_protocol::endpoint(path);
  } catch (const asio::system_error& e) {  // a path longer than sun_path
    co_return std::unexpected(Errorf("dial unix {}: {}", path, e.code().message()));
  }
  stream_protocol::socket socket(co_await asio::this_coro::executor);
  // A local connect completes at once unless the listener's backlog is full, so it is tried
  // first without a wait (and so without the deadline's timer). The socket is made
  // non-blocking through Asio, which then knows it is; the async connect would do the same.
  asio::error_code ec;
  socket.open(stream_protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return std::unexpected(Errorf("dial unix {}: {}", path, ec.message()));
  if (::connect(socket.native_handle(), endpoint.data(), endpoint.size()) == 0) {
    co_return std::make_unique<StreamTransport<stream_protocol::socket>>(std::move(socket));
  }
  if (errno != EINPROGRESS && errno != EINTR) {
    // Linux says EAGAIN when the listener's backlog is full; the connect is over then, not
    // in progress, and it is named ENOBUFS, as the socket layer names running out of room.
    ec = errno == EAGAIN ? asio::error::no_buffer_space
                         : asio::error_code(errno, asio::error::get_system_category());
    co_return std::unexpected(Errorf("dial unix {}: {}", path, ec.message()));
  }
  auto step = deadline.Guard([&socket] {
    asio::error_code ignored;
    socket.cancel(ignored);
  });
  if (!step) co_return std::unexpected(Aborted());
  std::tie(ec) = co_await socket.async_connect(endpoint, kAwait);
  if (ec) co_return std::unexpected(Errorf("dial unix {}: {}", path, ec.message()));
  co_return std::make_unique<StreamTransport<stream_protocol::socket>>(std::move(socket));
}

}  // namespace quorvane::ldap::internal
