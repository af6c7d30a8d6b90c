// The roots compiled into the server binary are exactly the five public roots of the Duo
// service: subject, validity and 2048-bit RSA key of each, read back with OpenSSL.
#include "duo/roots.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace quorvane::duo {
namespace {

struct Root {
  std::string subject;  // RFC 2253 form
  std::string not_before;
  std::string not_after;
  int rsa_bits;
};

std::string Text(const ASN1_TIME* time) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  ASN1_TIME_print(out.get(), time);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::vector<Root> ReadRoots(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::vector<Root> roots;
  while (X509* raw = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(raw, X509_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> name(BIO_new(BIO_s_mem()), BIO_free);
    X509_NAME_print_ex(name.get(), X509_get_subject_name(cert.get()), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const long size = BIO_get_mem_data(name.get(), &data);
    const EVP_PKEY* key = X509_get0_pubkey(cert.get());
    roots.push_back({std::string(data, static_cast<std::size_t>(size)),
                     Text(X509_get0_notBefore(cert.get())), Text(X509_get0_notAfter(cert.get())),
                     EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? EVP_PKEY_get_bits(key) : 0});
    // Self-signed: the subject is also the issuer.
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0)
        << roots.back().subject;
  }
  return roots;
}

TEST(DuoRootsTest, ExactlyTheFiveRootsOfTheService) {
  const std::vector<Root> roots = ReadRoots(DuoRootsPem());
  const std::vector<Root> want = {
      {"CN=DigiCert Assured ID Root CA,OU=www.digicert.com,O=DigiCert Inc,C=US",
       "Nov 10 00:00:00 2006 GMT", "Nov 10 00:00:00 2031 GMT", 2048},
      {"CN=DigiCert Global Root CA,OU=www.digicert.com,O=DigiCert Inc,C=US",
       "Nov 10 00:00:00 2006 GMT", "Nov 10 00:00:00 2031 GMT", 2048},
      {"CN=DigiCert High Assurance EV Root CA,OU=www.digicert.com,O=DigiCert Inc,C=US",
       "Nov 10 00:00:00 2006 GMT", "Nov 10 00:00:00 2031 GMT", 2048},
      {"CN=SecureTrust CA,O=SecureTrust Corporation,C=US", "Nov  7 19:31:18 2006 GMT",
       "Dec 31 19:40:55 2029 GMT", 2048},
      {"CN=Secure Global CA,O=SecureTrust Corporation,C=US", "Nov  7 19:42:28 2006 GMT",
       "Dec 31 19:52:06 2029 GMT", 2048},
  };
  ASSERT_EQ(roots.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].subject);
    EXPECT_EQ(roots[i].subject, want[i].subject);
    EXPECT_EQ(roots[i].not_before, want[i].not_before);
    EXPECT_EQ(roots[i].not_after, want[i].not_after);
    EXPECT_EQ(roots[i].rsa_bits, want[i].rsa_bits);
  }
}

}  // namespace
}  // namespace quorvane::duo
