/*
 * Builds the server side of TLS for RADIUS clients that show certificates, and decides which of
 * those certificates are acceptable. Load reads the PEM files in a fixed order (certificate, key,
 * client CA, CRL) into one SSL_CTX, and the first failure ends it with an error naming the file.
 * When a CRL is configured, Prepare must run on each SSL before its handshake, since that is where
 * a changed CRL file is picked up; the CRL's store and stamp are shared between threads under a
 * mutex. ParsePeerNames turns configured text into names and fingerprints, which MatchesPeerNames
 * compares with a peer's certificate.
 */
#include "radius/radsec.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>

#include "base/ascii.h"

namespace quorvane::radius {
namespace {

// The reason of the last OpenSSL failure queued on this thread; the queue is emptied.
std::string OpenSslReason() {
  // Takes the newest entry, and clears the rest so that an old failure is not reported as the
  // reason for a later one.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL failure";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::expected<std::string, Error> ReadWhole(const std::string& what, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(Errorf("{} {}: open: {}", what, path,
                                  std::error_code(errno, std::system_category()).message()));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(Errorf("{} {}: read failed", what, path));
  return text;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The BIO reads the text in place without a copy, so `text` must outlive it and stay unchanged.
Bio MemoryBio(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Every certificate of a PEM text, in order.
std::vector<X509*> ReadCertificates(const std::string& text) {
  // The pointers are owned by the caller, who releases them with FreeAll; an empty result means no
  // certificate could be read.
  std::vector<X509*> out;
  Bio bio = MemoryBio(text);
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    out.push_back(cert);
  }
  ERR_clear_error();  // the end of the text reads as a failure
  return out;
}

void FreeAll(std::vector<X509*>& certs) {
  for (X509* c : certs) X509_free(c);
  certs.clear();
}

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using Store = std::unique_ptr<X509_STORE, StoreFree>;

// The client CA's certificates, and the CRLs of `crl_text` when there is one.
std::expected<Store, Error> MakeStore(const std::vector<X509*>& ca, const std::string* crl_text,
                                      const std::string& crl_path) {
  Store store(X509_STORE_new());
  if (!store) return std::unexpected(Error("X509_STORE_new: " + OpenSslReason()));
  // The store takes a reference of its own to each certificate, so `ca` stays with the caller and
  // can serve again at the next reload.
  for (X509* cert : ca) X509_STORE_add_cert(store.get(), cert);
  if (crl_text != nullptr) {
    Bio bio = MemoryBio(*crl_text);
    int count = 0;
    while (X509_CRL* crl = PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr)) {
      X509_STORE_add_crl(store.get(), crl);
      X509_CRL_free(crl);
      ++count;
    }
    ERR_clear_error();
    // A file without any CRL is an error, not an empty revocation list: with CRL checking on, a
    // certificate whose issuer has no CRL in the store fails verification.
    if (count == 0) return std::unexpected(Errorf("RadSec ClientCRL {}: no PEM CRL", crl_path));
    // The peer's own certificate is checked; the client CA is the root that signs them.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK);
  }
  return store;
}

// Identifies one state of a file. The inode tells apart a file renamed into place even when its
// time and size equal the old one's.
struct FileStamp {
  timespec modified{};
  off_t size = -1;
  ino_t inode = 0;
  bool operator==(const FileStamp& o) const {
    return modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           size == o.size && inode == o.inode;
  }
};

FileStamp StampOf(const std::string& path) {
  struct stat st {};
  // A failed stat gives the default stamp, whose size of -1 no real file has; Prepare takes it as
  // a reason to keep the store it holds.
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_mtim, st.st_size, st.st_ino};
}

// Lower case only; the caller folds its text first.
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// Exists only when a CRL is configured; a null crl_ is how Prepare knows there is nothing to
// refresh.
struct RadSecTls::CrlFile {
  std::string path;
  std::mutex mutex;  // the two below; held for a stat() at each handshake, and a reload
  FileStamp stamp;
  Store store;
};

// Entries are separated by spaces, tabs or commas, in any number. An entry of 64 hex digits,
// colons ignored, is a fingerprint; anything else is a DNS name, unless a "sha256:" prefix in
// either case says it was meant as a fingerprint, which makes it an error.
std::expected<PeerNames, Error> ParsePeerNames(std::string_view list) {
  PeerNames names;
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t start = list.find_first_not_of(" \t,", at);
    if (start == std::string_view::npos) break;
    std::size_t end = list.find_first_of(" \t,", start);
    if (end == std::string_view::npos) end = list.size();
    at = end;
    const std::string entry(list.substr(start, end - start));
    const std::string folded = AsciiLowered(entry);
    const bool prefixed = folded.starts_with("sha256:");
    std::string digits;
    for (char c : prefixed ? folded.substr(7) : folded) {
      if (c != ':') digits += c;
    }
    const bool hex = digits.size() == 64 &&
                     std::all_of(digits.begin(), digits.end(), [](char c) { return IsHex(c); });
    if (!hex) {
      if (prefixed) {
        return std::unexpected(
            Errorf("PeerNames entry {}: a SHA-256 fingerprint is 64 hex digits", entry));
      }
      names.dns_names.push_back(entry);
      continue;
    }
    std::array<unsigned char, 32> fingerprint{};
    for (std::size_t i = 0; i < 32; ++i) {
      // Two digits make one octet: for digits "ab0f...", i = 1 takes "0f" and stores 15. The hex
      // check above keeps std::stoi from throwing.
      fingerprint[i] = static_cast<unsigned char>(std::stoi(digits.substr(2 * i, 2), nullptr, 16));
    }
    names.fingerprints.push_back(fingerprint);
  }
  return names;
}

// One matching entry of either kind is enough. This compares identity only and says nothing about
// the certificate's chain.
bool MatchesPeerNames(const PeerNames& names, X509* certificate) {
  if (names.Empty()) return true;
  if (!names.fingerprints.empty()) {
    std::array<unsigned char, 32> digest{};
    unsigned int size = 0;
    if (X509_digest(certificate, EVP_sha256(), digest.data(), &size) == 1 && size == 32) {
      for (const auto& f : names.fingerprints) {
        if (f == digest) return true;
      }
    }
  }
  for (const std::string& name : names.dns_names) {
    // Only 1 is a match; 0 and the negative error results both count as none. The flag still
    // allows "*.example.org" in a certificate but not "r*.example.org".
    if (X509_check_host(certificate, name.data(), name.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                        nullptr) == 1) {
      return true;
    }
  }
  return false;
}

// The subject in RFC 2253 form, or for an empty subject the first DNS subject alternative name, or
// an empty string when there is neither.
std::string PeerText(X509* certificate) {
  std::string text;
  if (BIO* bio = BIO_new(BIO_s_mem())) {
    X509_NAME_print_ex(bio, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own buffer, so it is copied before the BIO is freed.
    if (size > 0) text.assign(data, static_cast<std::size_t>(size));
    BIO_free(bio);
  }
  if (!text.empty()) return text;
  auto* sans = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
    if (name->type == GEN_DNS) {
      const ASN1_STRING* dns = name->d.dNSName;
      text.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                  static_cast<std::size_t>(ASN1_STRING_length(dns)));
      break;
    }
  }
  GENERAL_NAMES_free(sans);
  return text;
}

RadSecTls::~RadSecTls() {
  SSL_CTX_free(context_);
  FreeAll(client_ca_);
}

std::expected<std::shared_ptr<RadSecTls>, Error> RadSecTls::Load(const TlsFiles& files) {
  // Owned from the start, so every early return below frees the context and the CA certificates
  // through the destructor.
  std::shared_ptr<RadSecTls> tls(new RadSecTls());
  ERR_clear_error();
  tls->context_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX* ctx = tls->context_;
  if (ctx == nullptr) return std::unexpected(Error("SSL_CTX_new: " + OpenSslReason()));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);

  auto cert_text = ReadWhole("RadSec Certificate", files.certificate);
  if (!cert_text) return std::unexpected(cert_text.error());
  std::vector<X509*> chain = ReadCertificates(*cert_text);
  if (chain.empty()) {
    return std::unexpected(Errorf("RadSec Certificate {}: no PEM certificate", files.certificate));
  }
  // The first certificate in the file must be the server's own; those after it are sent as its
  // chain, in file order.
  bool used = SSL_CTX_use_certificate(ctx, chain.front()) == 1;
  for (std::size_t i = 1; used && i < chain.size(); ++i) {
    used = SSL_CTX_add1_chain_cert(ctx, chain[i]) == 1;
  }
  // The context holds its own references by now, so ours are dropped on success and failure alike.
  FreeAll(chain);
  if (!used) {
    return std::unexpected(Errorf("RadSec Certificate {}: {}", files.certificate, OpenSslReason()));
  }

  auto key_text = ReadWhole("RadSec Key", files.key);
  if (!key_text) return std::unexpected(key_text.error());
  EVP_PKEY* key = nullptr;
  {
    // The inner scope ends the BIO, which points into the key's text, before that text is
    // overwritten.
    Bio bio = MemoryBio(*key_text);
    key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  }
  // The key's text is overwritten before it is freed; what OpenSSL says of it names no octet.
  OPENSSL_cleanse(key_text->data(), key_text->size());
  if (key == nullptr) {
    ERR_clear_error();
    return std::unexpected(Errorf("RadSec Key {}: no PEM private key", files.key));
  }
  used = SSL_CTX_use_PrivateKey(ctx, key) == 1;
  EVP_PKEY_free(key);
  if (!used || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return std::unexpected(Errorf("RadSec Key {}: does not match the certificate in {}", files.key,
                                  files.certificate));
  }

  auto ca_text = ReadWhole("RadSec ClientCA", files.client_ca);
  if (!ca_text) return std::unexpected(ca_text.error());
  tls->client_ca_ = ReadCertificates(*ca_text);
  if (tls->client_ca_.empty()) {
    return std::unexpected(Errorf("RadSec ClientCA {}: no PEM certificate", files.client_ca));
  }
  // The CertificateRequest names the client CA, so that a peer with several certificates
  // picks the one we take.
  for (X509* cert : tls->client_ca_) SSL_CTX_add_client_CA(ctx, cert);

  std::optional<std::string> crl_text;
  if (!files.client_crl.empty()) {
    tls->crl_ = std::make_unique<CrlFile>();
    tls->crl_->path = files.client_crl;
    // Stamped before the read: if the file changes in between, the stamp is already out of date
    // and the next Prepare reloads, instead of missing the change.
    tls->crl_->stamp = StampOf(files.client_crl);
    auto text = ReadWhole("RadSec ClientCRL", files.client_crl);
    if (!text) return std::unexpected(text.error());
    crl_text = std::move(*text);
  }
  auto store = MakeStore(tls->client_ca_, crl_text ? &*crl_text : nullptr, files.client_crl);
  if (!store) return std::unexpected(store.error());
  if (tls->crl_) {
    // The store now has two owners, crl_ and the context, and each needs a reference: reset()
    // takes this one, release() below hands over the other.
    X509_STORE_up_ref(store->get());
    tls->crl_->store.reset(store->get());
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_CRL_CHECK);
    // No resumption at all: neither the server's session cache nor TLS 1.2 or 1.3 tickets.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // A resumed session does not present the certificate again, so a client revoked since its full
    // handshake would get in without a CRL check.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    // For TLS 1.3 the option above only changes the kind of ticket; a count of zero stops them
    // being sent.
    SSL_CTX_set_num_tickets(ctx, 0);
  }
  SSL_CTX_set_cert_store(ctx, store->release());  // the context owns it now
  // SSL_VERIFY_PEER alone would let a client through that sends no certificate; the second flag
  // makes that a failed handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // Resumption with a verified peer needs a context of the sessions' own.
  static constexpr unsigned char kSessionContext[] = "quorvane radsec";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  return tls;
}

void RadSecTls::Prepare(SSL* ssl) {
  if (!crl_) return;
  std::lock_guard lock(crl_->mutex);
  const FileStamp now = StampOf(crl_->path);
  // A reload happens only when the file is present and differs from the stamp.
  if (!(now == crl_->stamp) && now.size >= 0) {
    auto text = ReadWhole("RadSec ClientCRL", crl_->path);
    if (text) {
      auto store = MakeStore(client_ca_, &*text, crl_->path);
      if (store) {
        // Store and stamp change together, and only after a complete reload. If the file is
        // unreadable or holds no CRL, both stay, so handshakes go on with the previous CRL and
        // each one tries the file again.
        crl_->store = std::move(*store);
        crl_->stamp = now;
      }
    }
  }
  // The SSL takes its own reference, so a later reload can replace the store while this handshake
  // still uses the old one.
  SSL_set1_verify_cert_store(ssl, crl_->store.get());
}

}  // namespace quorvane::radius
