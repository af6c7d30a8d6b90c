// The pure parts of RADIUS over TLS: where a packet ends on the stream (RFC 6614 section 2.6)
// and how RadSec.PeerNames is read and matched (RFC 6614 section 2.4).
#include "radius/radsec.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "radius/internal/stream.h"
#include "support/hex.h"
#include "support/test_ca.h"

namespace quorvane::radius {
namespace {

using internal::Frame;
using internal::NextFrame;
using testing::Unhex;

// One buffered prefix of a stream and the verdict expected for it; length is nonzero only in the
// kPacket rows, since the other kinds give no packet to cut off.
struct FrameCase {
  const char* what;
  const char* hex;  // the octets buffered
  Frame::Kind kind;
  std::size_t length;
};

// The Length field is octets 3 and 4, high octet first: 0013 is 19, one below the 20-octet header,
// and 1001 is 4097, one above the largest packet. Both are bad as soon as four octets are in,
// while 1000 (4096) is still allowed and waits for the rest.
constexpr FrameCase kFrameCases[] = {
    {"nothing yet", "", Frame::Kind::kNeedMore, 0},
    {"no Length yet", "01 07 00", Frame::Kind::kNeedMore, 0},
    {"Length 19 is judged at once", "01 07 0013", Frame::Kind::kBad, 0},
    {"Length 0", "01 07 0000", Frame::Kind::kBad, 0},
    {"Length 4097", "01 07 1001", Frame::Kind::kBad, 0},
    {"Length 20, cut", "01 07 0014 00000000", Frame::Kind::kNeedMore, 0},
    {"Length 20, whole", "01 07 0014 00000000000000000000000000000000", Frame::Kind::kPacket, 20},
    {"Length 20 and the next packet's start", "01 07 0014 00000000000000000000000000000000 0c08",
     Frame::Kind::kPacket, 20},
    {"Length 4096 announced", "01 07 1000 00", Frame::Kind::kNeedMore, 0},
};

TEST(RadSecStreamTest, NextFrameByTheLengthField) {
  for (const FrameCase& c : kFrameCases) {
    SCOPED_TRACE(c.what);
    const std::string octets = Unhex(c.hex);
    const Frame frame = NextFrame(std::as_bytes(std::span(octets)));
    EXPECT_EQ(frame.kind, c.kind);
    EXPECT_EQ(frame.length, c.length);
  }
}

// The certificate's fingerprint as `openssl x509 -fingerprint -sha256` prints it, and in the
// other forms PeerNames takes.
std::string FingerprintHex(X509* cert, bool colons, bool upper) {
  unsigned char digest[32];
  unsigned int size = 0;
  X509_digest(cert, EVP_sha256(), digest, &size);
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    // A colon goes before each octet but the first, so 32 octets give 64 digits and 31 colons, 95
    // characters in all.
    if (colons && i > 0) out += ':';
    // The width of two keeps a leading zero: octet 0x0a must come out as "0a", or the text would
    // fall short of 64 digits.
    out += upper ? fmt::format("{:02X}", digest[i]) : fmt::format("{:02x}", digest[i]);
  }
  return out;
}

struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};

// Gives the caller ownership of the parsed certificate, or null if the PEM does not parse. The BIO
// reads the string's memory in place, so it is freed here, before the string can go away.
std::unique_ptr<X509, CertFree> Read(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::unique_ptr<X509, CertFree> cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

TEST(RadSecPeerNamesTest, FingerprintsInEveryFormAndDnsNames) {
  testing::TestCa ca("Peer Names CA");
  const auto peer = Read(ca.IssueClient("nas1", {"nas1.radsec.test"}).cert_pem);
  const auto other = Read(ca.IssueClient("nas2", {"nas2.radsec.test"}).cert_pem);
  const std::string colons = FingerprintHex(peer.get(), true, true);
  const std::string plain = FingerprintHex(peer.get(), false, false);
  // The entries cover both separators, comma and tab, a prefix and a DNS name in either case, and
  // a list where only the second entry matches.
  for (const std::string& list :
       {colons, plain, "sha256:" + colons, "SHA256:" + plain, "other.test, " + plain,
        std::string("nas1.radsec.test"), std::string("x.test\tNAS1.radsec.test")}) {
    SCOPED_TRACE(list);
    auto names = ParsePeerNames(list);
    ASSERT_TRUE(names.has_value()) << names.error().Text();
    EXPECT_TRUE(MatchesPeerNames(*names, peer.get()));
    // Both certificates come from the same CA, so a match has to rest on the certificate itself
    // and not on its issuer.
    EXPECT_FALSE(MatchesPeerNames(*names, other.get()));
  }
  // A fingerprint one digit short is taken for a name, and matches nothing.
  auto short_one = ParsePeerNames(plain.substr(1));
  ASSERT_TRUE(short_one.has_value());
  EXPECT_EQ(short_one->dns_names.size(), 1u);
  EXPECT_FALSE(MatchesPeerNames(*short_one, peer.get()));
  // With the prefix, the same 63 digits can no longer pass for a name, and the good entry before
  // them does not save the list.
  const auto bad = ParsePeerNames("nas1.radsec.test sha256:" + plain.substr(1));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "PeerNames entry sha256:" + plain.substr(1) +
                                    ": a SHA-256 fingerprint is 64 hex digits");
  // Separators alone make an empty list, not an error.
  auto empty = ParsePeerNames(" , ");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Empty());
}

TEST(RadSecPeerNamesTest, PeerTextIsTheSubjectOrElseTheFirstDnsName) {
  testing::TestCa ca("Peer Names CA");
  // The certificate has a DNS name too, so this shows that the subject wins. The temporary
  // certificate lives until the end of the full expression, which keeps the raw pointer valid
  // during the call.
  EXPECT_EQ(PeerText(Read(ca.IssueClient("nas1", {"nas1.radsec.test"}).cert_pem).get()), "CN=nas1");
  EXPECT_EQ(PeerText(Read(ca.IssueClient("", {"a.radsec.test", "b.radsec.test"}).cert_pem).get()),
            "a.radsec.test");
}

}  // namespace
}  // namespace quorvane::radius
