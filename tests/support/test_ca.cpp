/*
 * Keeps a throwaway CA in memory with OpenSSL and hands out certificates, keys and revocation
 * lists as PEM text. The constructor makes a self-signed root, whose key then signs everything
 * else. Each certificate takes the same path: a new key, NewCert for the common fields, the
 * issuer's name, the extensions, and the signature last, because it covers all that was set before
 * it. Failed checks throw std::runtime_error.
 */
#include "support/test_ca.h"

#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quorvane::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key NewKey() {
  Key key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "EC key generation");
  return key;
}

// `value` is in the syntax of openssl's configuration files, where a leading "critical," marks the
// extension critical. The context supplies what the value only implies: "hash" is computed from
// the public key of `cert`, and "keyid" is copied from the subject key identifier of `issuer`.
// Both must therefore be in place before the call.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  // Adds a copy, at the end of the list (-1), so `ext` is still owned here and freed next.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Fills in the serial number, validity, subject and public key. The issuer, extensions and
// signature are left to the caller, and the certificate is unusable until they are set.
Cert NewCert(const std::string& common_name, EVP_PKEY* key) {
  Cert cert(X509_new());
  Check(cert != nullptr, "certificate");
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  Check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clears the top bit, so that the number fits in 16 octets of DER: a first octet of 0xff becomes
  // 0x7f, where 0xff would need a zero octet before it to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starts an hour back, so a peer whose clock is somewhat behind still finds the certificate
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  // Points into the certificate, so entries added to it change the subject in place. An empty
  // `common_name` leaves the subject empty.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!common_name.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
  }
  X509_set_pubkey(cert.get(), key);
  return cert;
}

std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own buffer, so the text is copied before the BIO is freed.
  std::string pem(data, size);
  BIO_free(bio);
  return pem;
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // With no cipher given the key is written unencrypted, and its reader needs no passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, size);
  BIO_free(bio);
  return pem;
}

}  // namespace

struct TestCa::Keys {
  Key key;
  Cert cert;
};

TestCa::TestCa(const std::string& common_name) : keys_(std::make_unique<Keys>()) {
  keys_->key = NewKey();
  keys_->cert = NewCert(common_name, keys_->key.get());
  X509* cert = keys_->cert.get();
  // Issuer and subject are the same name, as a self-signed root requires.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The certificates issued later copy this identifier into their authority key identifier; with
  // "keyid:always" they could not be made without it.
  AddExtension(cert, cert, NID_subject_key_identifier, "hash");
  Check(X509_sign(cert, keys_->key.get(), EVP_sha256()) > 0, "signing the root");
  pem_ = CertPem(cert);
}

TestCa::~TestCa() = default;

TestCertificate TestCa::Issue(const std::vector<std::string>& dns_names,
                              const std::vector<std::string>& ip_addresses) const {
  Key key = NewKey();
  std::string common_name = !dns_names.empty()      ? dns_names.front()
                            : !ip_addresses.empty() ? ip_addresses.front()
                                                    : "server";
  Cert cert = NewCert(common_name, key.get());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(keys_->cert.get()));
  std::string names;
  for (const std::string& n : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + n;
  for (const std::string& a : ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + a;
  AddExtension(cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), keys_->cert.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(cert.get(), keys_->cert.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(cert.get(), keys_->cert.get(), NID_authority_key_identifier, "keyid:always");
  if (!names.empty()) AddExtension(cert.get(), keys_->cert.get(), NID_subject_alt_name, names);
  Check(X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) > 0, "signing a certificate");
  return {CertPem(cert.get()), KeyPem(key.get())};
}

// Differs from Issue in its clientAuth usage and in taking the common name as given; `dns_names`
// fill only the alternative names and may be empty.
TestCertificate TestCa::IssueClient(const std::string& common_name,
                                    const std::vector<std::string>& dns_names) const {
  Key key = NewKey();
  Cert cert = NewCert(common_name, key.get());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(keys_->cert.get()));
  std::string names;
  for (const std::string& n : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + n;
  AddExtension(cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), keys_->cert.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(cert.get(), keys_->cert.get(), NID_ext_key_usage, "clientAuth");
  AddExtension(cert.get(), keys_->cert.get(), NID_authority_key_identifier, "keyid:always");
  if (!names.empty()) AddExtension(cert.get(), keys_->cert.get(), NID_subject_alt_name, names);
  Check(X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) > 0, "signing a certificate");
  return {CertPem(cert.get()), KeyPem(key.get())};
}

// Lists the given certificates as revoked, by serial number alone: their issuer is not compared
// with this CA. An empty list gives a signed CRL that revokes nothing.
std::string TestCa::Crl(const std::vector<std::string>& revoked_cert_pems) const {
  X509_CRL* crl = X509_CRL_new();
  Check(crl != nullptr, "CRL");
  // Counted from zero as well: 1 means a v2 CRL.
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(keys_->cert.get()));
  // Given a null pointer, this allocates a new time. The CRL and its entries take copies, so both
  // times are freed after the loop.
  ASN1_TIME* now = X509_gmtime_adj(nullptr, -3600);
  ASN1_TIME* next = X509_gmtime_adj(nullptr, 7 * 24 * 3600);
  X509_CRL_set1_lastUpdate(crl, now);
  X509_CRL_set1_nextUpdate(crl, next);
  for (const std::string& pem : revoked_cert_pems) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    Check(cert != nullptr, "reading a certificate to revoke");
    X509_REVOKED* revoked = X509_REVOKED_new();
    X509_REVOKED_set_serialNumber(revoked, X509_get_serialNumber(cert.get()));
    X509_REVOKED_set_revocationDate(revoked, now);
    // The CRL takes ownership of the entry, so it is not freed here. The serial number in it is a
    // copy and outlives `cert`.
    X509_CRL_add0_revoked(crl, revoked);
  }
  ASN1_TIME_free(now);
  ASN1_TIME_free(next);
  // Puts the entries in order of serial number, before signing because the order is part of what
  // is signed.
  X509_CRL_sort(crl);
  Check(X509_CRL_sign(crl, keys_->key.get(), EVP_sha256()) > 0, "signing the CRL");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_CRL(bio, crl);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, size);
  BIO_free(bio);
  X509_CRL_free(crl);
  return out;
}

}  // namespace quorvane::testing
