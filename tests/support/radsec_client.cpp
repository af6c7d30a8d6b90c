#include "support/radsec_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace quorvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline) {
  // Never negative, because poll takes a negative timeout as no limit at all.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

void Fail(const std::string& what) { throw std::runtime_error("RadSec test client: " + what); }

}  // namespace

RadSecClient::RadSecClient(int port, const std::string& server_ca_pem,
                           const TestCertificate* certificate, const std::string& source) {
  // A write to a connection the server closed fails with EPIPE instead of ending the test.
  std::signal(SIGPIPE, SIG_IGN);
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) Fail("socket");
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) Fail("bind");
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    Fail(std::string("connect: ") + std::strerror(errno));
  }
  // TCP_NODELAY sends small packets at once. O_NONBLOCK is set only after connect, which could
  // thus simply block; from here on the deadlines depend on it.
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);

  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) Fail("SSL_CTX_new");
  BIO* bio = BIO_new_mem_buf(server_ca_pem.data(), static_cast<int>(server_ca_pem.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (ca == nullptr) Fail("server CA");
  // The store takes its own reference to the certificate, so ours is freed right after.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
  X509_free(ca);
  // The handshake fails unless the server's certificate leads to the CA added above.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  // With a null certificate the client offers none, which lets a test see how the server treats
  // that.
  if (certificate != nullptr) {
    BIO* cert_bio = BIO_new_mem_buf(certificate->cert_pem.data(),
                                    static_cast<int>(certificate->cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO* key_bio =
        BIO_new_mem_buf(certificate->key_pem.data(), static_cast<int>(certificate->key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(ctx_, cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, key) != 1) {
      Fail("client certificate");
    }
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr) Fail("SSL_new");
  // The server's certificate must also list this IP address, or verification fails although the CA
  // matches.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
  SSL_set_fd(ssl_, fd_);
}

RadSecClient::RadSecClient(int port, const std::string& server_ca_pem,
                           const TestCertificate* certificate, ssl_session_st* session)
    : RadSecClient(port, server_ca_pem, certificate) {
  // Must come before the handshake, which offers the session for resumption. OpenSSL takes its own
  // reference; the caller still owns `session`.
  if (SSL_set_session(ssl_, session) != 1) Fail("SSL_set_session");
}

ssl_session_st* RadSecClient::Session() const { return SSL_get1_session(ssl_); }

bool RadSecClient::Resumed() const { return SSL_session_reused(ssl_) == 1; }

RadSecClient::~RadSecClient() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

// `result` must come from the latest call on ssl_. True means the call is worth repeating; false
// means the time is up or, with ended_ set, that the connection is finished. A read may need to
// write and the reverse, so OpenSSL's answer decides what to poll for.
bool RadSecClient::Wait(int result, Clock::time_point deadline) {
  const int error = SSL_get_error(ssl_, result);
  short events = 0;
  if (error == SSL_ERROR_WANT_READ) events = POLLIN;
  if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
  if (events == 0) {
    // Entries left in the thread's error queue would make SSL_get_error misjudge a later call.
    ERR_clear_error();
    ended_ = true;
    return false;
  }
  pollfd p{fd_, events, 0};
  return ::poll(&p, 1, MillisecondsLeft(deadline)) == 1;
}

bool RadSecClient::Handshake(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const int result = SSL_connect(ssl_);
    // Under TLS 1.3 this can be true although the server goes on to refuse the client's
    // certificate; the refusal then shows on a later read.
    if (result == 1) return true;
    if (!Wait(result, deadline)) return false;
  }
}

bool RadSecClient::Send(std::string_view bytes, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!bytes.empty()) {
    // After a wait the same pointer and length are passed again, as OpenSSL requires for a
    // repeated write.
    const int result = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    if (result > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(result));
      continue;
    }
    if (!Wait(result, deadline)) return false;
  }
  return true;
}

bool RadSecClient::ReadMore(Clock::time_point deadline) {
  // Bytes already in buffer_ stay available: Receive looks there first and can return whole
  // packets after the end.
  if (ended_) return false;
  char chunk[16384];
  for (;;) {
    const int result = SSL_read(ssl_, chunk, sizeof chunk);
    if (result > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(result));
      return true;
    }
    const int error = SSL_get_error(ssl_, result);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      ended_ = true;
      return false;
    }
    if (Clock::now() >= deadline || !Wait(result, deadline)) return false;
  }
}

std::optional<std::string> RadSecClient::Receive(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (buffer_.size() >= 4) {
      const std::size_t length =
          static_cast<unsigned char>(buffer_[2]) * 256u + static_cast<unsigned char>(buffer_[3]);
      // A packet may arrive in pieces or together with the next: with 50 octets buffered and a
      // length of 44, 6 stay for the next call. A length under 20 is less than a header and is
      // never returned as a packet.
      if (length >= 20 && buffer_.size() >= length) {
        std::string packet = buffer_.substr(0, length);
        buffer_.erase(0, length);
        return packet;
      }
    }
    if (!ReadMore(deadline)) return std::nullopt;
  }
}

// Data that arrives during the wait is kept in buffer_, so a later Receive can still return it.
bool RadSecClient::Closed(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!ended_ && Clock::now() < deadline) ReadMore(deadline);
  return ended_;
}

int RadSecClient::LocalPort() const {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
  return ntohs(a.sin_port);
}

}  // namespace quorvane::testing
