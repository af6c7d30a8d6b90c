#include "ldap/url.h"

#include <string_view>

#include <gtest/gtest.h>

namespace quorvane::ldap {
namespace {

struct ParsedCase {
  std::string_view text;
  std::string_view scheme, opaque, user, password, host, path, query, fragment;
};

constexpr ParsedCase kParsedCases[] = {
    {"ldap://127.0.0.1:389", "ldap", "", "", "", "127.0.0.1:389", "", "", ""},
    // The scheme is compared without case and kept in lower case; the host is not changed.
    {"LDAPS://Dir.Example.TEST/dc=x?cn?sub#top", "ldaps", "", "", "", "Dir.Example.TEST", "/dc=x",
     "cn?sub", "top"},
    {"ldapi:///run/my%20dir/ldapi", "ldapi", "", "", "", "", "/run/my dir/ldapi", "", ""},
    // An ldapi host that decodes to an absolute path is that path, as OpenLDAP writes it.
    {"ldapi://%2Fvar%2Frun%2Fslapd%2Fldapi", "ldapi", "", "", "", "/var/run/slapd/ldapi", "", "",
     ""},
    {"LDAPI://%2frun%2Fmy%20dir%2Fldapi/dc=x", "ldapi", "", "", "", "/run/my dir/ldapi", "/dc=x",
     "", ""},
    {"ldap://[::1]:389/", "ldap", "", "", "", "[::1]:389", "/", "", ""},
    // RFC 6874: "%25" introduces an IPv6 zone.
    {"ldap://[fe80::1%25eth0]:389", "ldap", "", "", "", "[fe80::1%eth0]:389", "", "", ""},
    {"ldap://cn=x:p%40ss@host:1", "ldap", "", "cn=x", "p@ss", "host:1", "", "", ""},
    // A host escapes only non-ASCII octets.
    {"ldap://h%C3%B6st", "ldap", "", "", "", "h\xc3\xb6st", "", "", ""},
    // A port may be empty; only digits are checked.
    {"ldap://host:", "ldap", "", "", "", "host:", "", "", ""},
    // Without a scheme, a host name and a port read as a scheme and an opaque rest.
    {"dir.example.test:389", "dir.example.test", "389", "", "", "", "", "", ""},
    {"localhost", "", "", "", "", "", "localhost", "", ""},
};

TEST(ParseUrlTest, SplitsComponents) {
  for (const ParsedCase& c : kParsedCases) {
    SCOPED_TRACE(c.text);
    auto url = ParseUrl(c.text);
    ASSERT_TRUE(url.has_value()) << url.error().Text();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->opaque, c.opaque);
    EXPECT_EQ(url->user ? url->user->username : "", c.user);
    EXPECT_EQ(url->user ? url->user->password.value_or("") : "", c.password);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->raw_query, c.query);
    EXPECT_EQ(url->fragment, c.fragment);
  }
}

struct FailureCase {
  std::string_view text;
  std::string_view error;
};

constexpr FailureCase kFailureCases[] = {
    // RFC 3986 section 4.2: the first segment of a relative path cannot hold a colon.
    {"127.0.0.1:389", R"(parse "127.0.0.1:389": first path segment in URL cannot contain colon)"},
    {"ldap://host:38x9", R"(parse "ldap://host:38x9": invalid port ":38x9" after host)"},
    {"ldap://[::1]x", R"(parse "ldap://[::1]x": invalid port "x" after host)"},
    {"ldap://[::1", R"(parse "ldap://[::1": missing ']' in host)"},
    {"ldap://host%2Fx", R"(parse "ldap://host%2Fx": invalid URL escape "%2F")"},
    {"ldap:///a%zzb", R"(parse "ldap:///a%zzb": invalid URL escape "%zz")"},
    {"ldap:///a%4", R"(parse "ldap:///a%4": invalid URL escape "%4")"},
    {"ldap://ho st", R"(parse "ldap://ho st": invalid character " " in host name)"},
    // User information may hold a password: it is never shown, nor any part of it, and in a
    // text that does not parse neither is what may be meant as such, up to the last '@'.
    {"ldap://us er@host", R"(parse "ldap://***@host": net/url: invalid userinfo)"},
    {"ldap://cn=x:fake%zzpw@host", R"(parse "ldap://***@host": net/url: invalid userinfo)"},
    {"ldap://cn=x:fake\npw@host",
     R"(parse "ldap://***@host": net/url: invalid control character in URL)"},
    {"ldap://cn=x:fake-pw@host:38x9",
     R"(parse "ldap://***@host:38x9": invalid port ":38x9" after host)"},
    // A '/' or '#' in the password ends the authority before the '@'.
    {"ldap://cn=x:fake/pw@host:1", R"(parse "ldap://***@host:1": invalid port "***" after host)"},
    {"ldap://cn=x:fake#pw@host", R"(parse "ldap://***": invalid port "***" after host)"},
    {"cn=x:fake-pw@host", R"(parse "***@host": first path segment in URL cannot contain colon)"},
    {"ldap:\n//cn=x:fake-pw@host",
     R"(parse "***@host": net/url: invalid control character in URL)"},
    {"ldap://a\nb", R"(parse "ldap://a\nb": net/url: invalid control character in URL)"},
    {"ldap://a\x7f", R"(parse "ldap://a\x7f": net/url: invalid control character in URL)"},
    {"://host", R"(parse "://host": missing protocol scheme)"},
    // The text quoted is the one without its fragment, unless the fragment is what fails.
    {"ldap://h%zz/#top", R"(parse "ldap://h%zz/": invalid URL escape "%zz")"},
    {"ldap://h/#%zz", R"(parse "ldap://h/#%zz": invalid URL escape "%zz")"},
};

TEST(ParseUrlTest, RejectsWithParserMessage) {
  for (const FailureCase& c : kFailureCases) {
    SCOPED_TRACE(c.text);
    auto url = ParseUrl(c.text);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().Text(), c.error);
  }
}

struct RedactedCase {
  std::string_view text;
  std::string_view shown;
};

constexpr RedactedCase kRedactedCases[] = {
    {"ldap://cn=x:fake-pw@host:389", "ldap://***@host:389"},
    {"ldap://cn=x:fake@pw@host", "ldap://***@host"},
    {"ldap://@host", "ldap://***@host"},
    {"ldap://host:389/dc=x", "ldap://host:389/dc=x"},
    // In a URL that parses, an '@' past the authority is no user information.
    {"ldapi:///run/a@b/ldapi", "ldapi:///run/a@b/ldapi"},
    {R"(ldap://u:fake-pw@host/dc=x???(mail=a@b))", R"(ldap://***@host/dc=x???(mail=a@b))"},
    // In a text that does not parse, everything that may be meant as user information.
    {"ldap://cn=x:fake/pw@host", "ldap://***@host"},
    {"cn=x:fake-pw@host", "***@host"},
};

TEST(RedactedUrlTest, WritesUserInformationAsStars) {
  for (const RedactedCase& c : kRedactedCases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(RedactedUrl(c.text), c.shown);
  }
}

struct HostPortCase {
  std::string_view host_part, host, port, joined;
};

constexpr HostPortCase kHostPortCases[] = {
    {"127.0.0.1:389", "127.0.0.1", "389", "127.0.0.1:389"},
    {"localhost", "localhost", "", "localhost:"},
    {"host:", "host", "", "host:"},
    {"[::1]:636", "::1", "636", "[::1]:636"},
    {"[::1]", "::1", "", "[::1]:"},
    {"[fe80::1%eth0]:1", "fe80::1%eth0", "1", "[fe80::1%eth0]:1"},
    // Not a host and a port: the whole text is the host.
    {"a:b:389", "a:b:389", "", "[a:b:389]:"},
};

TEST(HostPortTest, SplitsAndJoins) {
  for (const HostPortCase& c : kHostPortCases) {
    SCOPED_TRACE(c.host_part);
    HostPort split = SplitUrlHostPort(c.host_part);
    EXPECT_EQ(split.host, c.host);
    EXPECT_EQ(split.port, c.port);
    EXPECT_EQ(JoinHostPort(split.host, split.port), c.joined);
  }
}

struct EndpointCase {
  std::string_view url;
  Endpoint::Kind kind;
  std::string_view host, port, path;
};

constexpr EndpointCase kEndpointCases[] = {
    {"ldap://127.0.0.1", Endpoint::Kind::kTcp, "127.0.0.1", "389", ""},
    {"ldap://127.0.0.1:1389/dc=x?uid", Endpoint::Kind::kTcp, "127.0.0.1", "1389", ""},
    {"ldaps://localhost", Endpoint::Kind::kTls, "localhost", "636", ""},
    {"ldaps://[::1]", Endpoint::Kind::kTls, "::1", "636", ""},
    {"ldaps://[::1]:1636", Endpoint::Kind::kTls, "::1", "1636", ""},
    {"ldapi://", Endpoint::Kind::kUnix, "", "", "/var/run/slapd/ldapi"},
    {"ldapi:///", Endpoint::Kind::kUnix, "", "", "/var/run/slapd/ldapi"},
    {"LDAPI:///run/x%20y/ldapi", Endpoint::Kind::kUnix, "", "", "/run/x y/ldapi"},
    // The host of an ldapi URL is not used, unless it decodes to an absolute path: then it
    // is the socket path and the URL's path is not used.
    {"ldapi://ignored/run/ldapi", Endpoint::Kind::kUnix, "", "", "/run/ldapi"},
    {"ldapi://%2Fvar%2Frun%2Fslapd%2Fldapi", Endpoint::Kind::kUnix, "", "", "/var/run/slapd/ldapi"},
    {"ldapi://%2Frun%2Fldapi/", Endpoint::Kind::kUnix, "", "", "/run/ldapi"},
    {"ldapi://%2Frun%2Fldapi/other/path", Endpoint::Kind::kUnix, "", "", "/run/ldapi"},
    // RFC 4516 section 2.1: extensions that are not critical are ignored. The first is the
    // RFC's own example (section 4); a "!" inside a value marks nothing, nor does an escaped
    // "%21"; an escaped "%2c" separates nothing, so the "!x-foo" after it is part of a value.
    {"ldap:///??sub??e-bindname=cn=Manager%2cdc=example%2cdc=com", Endpoint::Kind::kTcp, "", "389",
     ""},
    {"ldap://127.0.0.1/dc=x????x-foo=a!b", Endpoint::Kind::kTcp, "127.0.0.1", "389", ""},
    {"ldaps://localhost/dc=x????%21x-foo", Endpoint::Kind::kTls, "localhost", "636", ""},
    {"ldapi://%2Frun%2Fldapi/dc=x????x-foo=a%2c!x-foo", Endpoint::Kind::kUnix, "", "",
     "/run/ldapi"},
    // With three '?' the last part is the filter: there are no extensions. (URLs holding "??!"
    // or "??(" are raw strings, which the compiler does not check for trigraphs.)
    {R"(ldap://127.0.0.1/dc=x???!x-foo)", Endpoint::Kind::kTcp, "127.0.0.1", "389", ""},
};

TEST(ParseEndpointTest, AppliesSchemeDefaults) {
  for (const EndpointCase& c : kEndpointCases) {
    SCOPED_TRACE(c.url);
    auto endpoint = ParseEndpoint(c.url);
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error().Text();
    EXPECT_EQ(endpoint->kind, c.kind);
    EXPECT_EQ(endpoint->host, c.host);
    EXPECT_EQ(endpoint->port, c.port);
    EXPECT_EQ(endpoint->path, c.path);
  }
}

constexpr FailureCase kEndpointFailures[] = {
    {"dir.example.test:389",
     R"(LDAP Result Code 200 "Network Error": Unknown scheme 'dir.example.test')"},
    {"HTTP://host", R"(LDAP Result Code 200 "Network Error": Unknown scheme 'http')"},
    {"localhost", R"(LDAP Result Code 200 "Network Error": Unknown scheme '')"},
    {"127.0.0.1:389",
     R"(LDAP Result Code 200 "Network Error": parse "127.0.0.1:389": first path segment in URL cannot contain colon)"},
    // A host that escapes ASCII but does not decode to an absolute path is no socket path,
    // and ldap and ldaps hosts never take one.
    {"ldapi://run%2Fldapi",
     R"(LDAP Result Code 200 "Network Error": parse "ldapi://run%2Fldapi": invalid URL escape "%2F")"},
    {"ldapi://%2Frun%zz",
     R"(LDAP Result Code 200 "Network Error": parse "ldapi://%2Frun%zz": invalid URL escape "%2F")"},
    {"ldap://%2Frun%2Fldapi",
     R"(LDAP Result Code 200 "Network Error": parse "ldap://%2Frun%2Fldapi": invalid URL escape "%2F")"},
    {"ldaps://%2Frun%2Fldapi",
     R"(LDAP Result Code 200 "Network Error": parse "ldaps://%2Frun%2Fldapi": invalid URL escape "%2F")"},
    // RFC 4516 section 2.1: a critical extension ("!") that the client does not support (we
    // support none) forbids using the URL, with every scheme. Its type alone is named.
    {R"(ldap://127.0.0.1/dc=x????!x-foo=1)",
     R"(LDAP Result Code 200 "Network Error": Unsupported critical extension '!x-foo' in LDAP URL)"},
    {R"(ldaps://localhost/dc=x???(uid=a)?x-bar,!x-foo)",
     R"(LDAP Result Code 200 "Network Error": Unsupported critical extension '!x-foo' in LDAP URL)"},
    // The RFC's example (section 4), whose value escapes its commas.
    {R"(ldap:///??sub??!e-bindname=cn=Manager%2cdc=example%2cdc=com)",
     R"(LDAP Result Code 200 "Network Error": Unsupported critical extension '!e-bindname' in LDAP URL)"},
    {R"(ldapi://%2Frun%2Fldapi/????!x-foo)",
     R"(LDAP Result Code 200 "Network Error": Unsupported critical extension '!x-foo' in LDAP URL)"},
    // The bind name and password have fields of their own: a URL with user information, even
    // empty, is refused with each LDAP scheme, and shown without it. An unknown scheme is
    // named first.
    {"ldap://cn=x:fake-pw@host:389",
     R"(LDAP Result Code 200 "Network Error": LDAP URL "ldap://***@host:389" must not carry user information: put the bind name in User and its password in Password)"},
    {"LDAPS://u@localhost/",
     R"(LDAP Result Code 200 "Network Error": LDAP URL "LDAPS://***@localhost/" must not carry user information: put the bind name in User and its password in Password)"},
    {"ldapi://u:fake-pw@%2Frun%2Fldapi",
     R"(LDAP Result Code 200 "Network Error": LDAP URL "ldapi://***@%2Frun%2Fldapi" must not carry user information: put the bind name in User and its password in Password)"},
    {"ldap://@host",
     R"(LDAP Result Code 200 "Network Error": LDAP URL "ldap://***@host" must not carry user information: put the bind name in User and its password in Password)"},
    {"http://u:fake-pw@host", R"(LDAP Result Code 200 "Network Error": Unknown scheme 'http')"},
    // The socket would be the one at the path before the NUL.
    {"ldapi:///run/ldapi%00x",
     R"(LDAP Result Code 200 "Network Error": Socket path in LDAP URL must not contain a NUL octet (%00))"},
    {"ldapi://%2Frun%2Fldapi%00x/dc=x",
     R"(LDAP Result Code 200 "Network Error": Socket path in LDAP URL must not contain a NUL octet (%00))"},
};

TEST(ParseEndpointTest, FailsWithNetworkError) {
  for (const FailureCase& c : kEndpointFailures) {
    SCOPED_TRACE(c.text);
    auto endpoint = ParseEndpoint(c.text);
    ASSERT_FALSE(endpoint.has_value());
    EXPECT_EQ(endpoint.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace quorvane::ldap
