// A private OpenLDAP slapd for tests: tests/fixtures/slapd/start-slapd run in a TempDir on
// free loopback ports, with the entries of tests/fixtures/slapd/data.ldif. The destructor
// kills the slapd processes by PID. Construction throws std::runtime_error, with the
// script's output, when slapd does not start.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace quorvane::testing {

inline constexpr std::string_view kBaseDn = "dc=quorvane,dc=test";
inline constexpr std::string_view kServiceDn = "cn=service,dc=quorvane,dc=test";
inline constexpr std::string_view kServicePassword = "service-password";
inline constexpr std::string_view kUserDnTemplate =
    "uid={{username}},ou=people,dc=quorvane,dc=test";

struct DirectoryUser {
  std::string_view uid;
  std::string_view dn;
  std::string_view password;
  bool vpn;  // employeeType: vpn
};

// All people of the directory. The last four hold filter syntax in their uid; "axb" is what
// "a*b" would also match if its asterisk were taken as a wildcard.
inline constexpr DirectoryUser kAnn{"ann", "uid=ann,ou=people,dc=quorvane,dc=test", "ann-password",
                                    true};
inline constexpr DirectoryUser kBob{"bob", "uid=bob,ou=people,dc=quorvane,dc=test", "bob-password",
                                    false};
inline constexpr DirectoryUser kCarol{"carol", "uid=carol,ou=people,dc=quorvane,dc=test",
                                      "carol-password", true};
inline constexpr DirectoryUser kAsterisk{"a*b", "uid=a*b,ou=people,dc=quorvane,dc=test",
                                         "asterisk-password", true};
inline constexpr DirectoryUser kAxb{"axb", "uid=axb,ou=people,dc=quorvane,dc=test", "axb-password",
                                    true};
inline constexpr DirectoryUser kParenthesis{"x(y)z", "uid=x(y)z,ou=people,dc=quorvane,dc=test",
                                            "parenthesis-password", true};
inline constexpr DirectoryUser kBackslash{
    "back\\slash", "uid=back\\5cslash,ou=people,dc=quorvane,dc=test", "backslash-password", true};
inline constexpr DirectoryUser kDirectoryUsers[] = {kAnn, kBob,         kCarol,    kAsterisk,
                                                    kAxb, kParenthesis, kBackslash};

class Slapd {
 public:
  // With `other_host`, a second instance serves ldaps with a certificate from the same CA
  // that names only other.quorvane.test.
  explicit Slapd(bool other_host = false);
  ~Slapd();
  Slapd(const Slapd&) = delete;
  Slapd& operator=(const Slapd&) = delete;

  const std::string& LdapUrl() const { return ldap_url_; }             // ldap://127.0.0.1:PORT
  const std::string& LdapsUrl() const { return ldaps_url_; }           // ldaps://127.0.0.1:PORT
  const std::string& LdapiUrl() const { return ldapi_url_; }           // ldapi:///DIR/ldapi
  const std::string& OtherHostLdapsUrl() const { return other_url_; }  // "" unless asked for
  int LdapsPort() const { return ldaps_port_; }
  const std::string& CaFile() const { return ca_file_; }  // PEM of the test CA
  const std::string& Dir() const { return dir_->Path(); }

 private:
  std::unique_ptr<TempDir> dir_;
  std::vector<int> pids_;
  std::string ldap_url_, ldaps_url_, ldapi_url_, other_url_, ca_file_;
  int ldaps_port_ = 0;
  pid_t watchdog_ = -1;  // kills the slapds should this process die without the destructor
};

}  // namespace quorvane::testing
