// A throwaway certificate authority made in memory when a test runs: a self-signed root,
// server and client certificates it issues for given names and addresses, and revocation lists
// it signs, all EC P-256, valid for a week.
// Nothing is written to disk. Safe to use from one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quorvane::testing {

struct TestCertificate {
  std::string cert_pem;  // the server's certificate
  std::string key_pem;   // its private key
};

class TestCa {
 public:
  explicit TestCa(const std::string& common_name = "Quorvane Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& Pem() const { return pem_; }  // the root certificate

  // A server certificate (serverAuth) whose subjectAltName holds the DNS names and the IP
  // addresses given, issued by this root.
  TestCertificate Issue(const std::vector<std::string>& dns_names,
                        const std::vector<std::string>& ip_addresses = {"127.0.0.1"}) const;

  // A client certificate (clientAuth) with subject CN `common_name` (none when empty) and a
  // subjectAltName of the DNS names given (none when empty), issued by this root.
  TestCertificate IssueClient(const std::string& common_name,
                              const std::vector<std::string>& dns_names = {}) const;

  // A CRL of this root, valid for a week, that revokes the certificates given (PEM).
  std::string Crl(const std::vector<std::string>& revoked_cert_pems) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string pem_;
};

}  // namespace quorvane::testing
