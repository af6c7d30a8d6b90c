// RADIUS over TLS (RFC 6614): what the TLS listener beside the UDP server needs, the server's
// TLS context from PEM files and the names a peer's certificate must match. The listener
// itself runs inside the Server (see ServerOptions::radsec): connections live on its shards,
// and their requests take the UDP path from the acceptance checks on.
//
// A RadSecTls is shared by every shard and safe to use from any thread; the rest are values.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "radius/client_networks.h"
#include "radius/clients.h"

namespace quorvane::radius {

// RFC 6614 section 2.3: the shared secret over TLS is this fixed text.
inline constexpr std::string_view kRadSecSecret = "radsec";

// The certificates a peer may present beyond chaining to the client CA: each entry a DNS name
// (matched as X509_check_host() matches it: a subjectAltName dNSName, or the subject's CN when
// the certificate has no dNSName, RFC 6614 section 2.4; "*." wildcards in the certificate as
// it allows them, no partial ones), or the SHA-256 fingerprint of the whole certificate (DER),
// 64 hex digits in either case, with or without colons between octets, optionally after
// "sha256:". Empty: every certificate that chains to the client CA.
struct PeerNames {
  std::vector<std::string> dns_names;
  std::vector<std::array<unsigned char, 32>> fingerprints;
  bool Empty() const { return dns_names.empty() && fingerprints.empty(); }
};

// Entries separated by blanks or commas. Fails, naming the entry, on a "sha256:" entry that is
// not a fingerprint.
std::expected<PeerNames, Error> ParsePeerNames(std::string_view list);

// Whether `certificate` matches one of `names`; true when `names` is empty.
bool MatchesPeerNames(const PeerNames& names, X509* certificate);

// How the request log names a peer: its certificate's subject on one line (RFC 2253), or its
// first subjectAltName dNSName when the subject is empty.
std::string PeerText(X509* certificate);

struct TlsFiles {
  std::string certificate;  // PEM: the server's certificate, then its chain
  std::string key;          // PEM: its private key; only its path ever reaches an error
  std::string client_ca;    // PEM bundle a peer's certificate must chain to
  std::string client_crl;   // PEM revocations of the client CA; empty: none
};

// The server side of every RadSec handshake: TLS 1.2 and 1.3 with OpenSSL's default ciphers,
// a client certificate required and verified against the client CA. Session resumption is on,
// unless a CRL is given: a resumed session skips the certificate check that a revocation must
// reach. The CRL file is checked (its modification time, size and inode) at each handshake and
// read again when it changed; a new file that does not load leaves the revocations in force
// as they were, and is tried again at the next handshake.
class RadSecTls {
 public:
  // Fails naming the file and what is wrong with it: missing or unreadable, no PEM of the
  // kind wanted, or a key that does not match the certificate.
  static std::expected<std::shared_ptr<RadSecTls>, Error> Load(const TlsFiles& files);
  ~RadSecTls();
  RadSecTls(const RadSecTls&) = delete;
  RadSecTls& operator=(const RadSecTls&) = delete;

  SSL_CTX* Context() const { return context_; }
  // Readies `ssl` (made from Context()) for its handshake: the client CA with the
  // revocations as of now. Takes a lock only while a CRL file is checked, once a handshake.
  void Prepare(SSL* ssl);

 private:
  RadSecTls() = default;
  struct CrlFile;
  SSL_CTX* context_ = nullptr;
  std::vector<X509*> client_ca_;  // owned
  std::unique_ptr<CrlFile> crl_;  // null without a CRL file
};

// The RadSec part of a server's options.
struct RadSecOptions {
  std::string listen;  // "host:port", as Radius.Listen is written
  std::shared_ptr<RadSecTls> tls;
  ClientNetworks allowed;  // peers' addresses taken, checked at accept; empty: every one
  PeerNames peer_names;
  // The settings every request over TLS is accepted with: secret "radsec", no
  // Message-Authenticator required (TLS proves the packet's origin and integrity).
  Client client{.name = "",
                .secret = std::string(kRadSecSecret),
                .require_message_authenticator = false,
                .limit_proxy_state = false};
};

}  // namespace quorvane::radius
