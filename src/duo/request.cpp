/*
 * Turns one API call into a signed HTTPS request. BuildDuoRequest formats the date and encodes the
 * parameters once, then uses the same two strings for the signature and for the request, because
 * the signature holds only if both sides see identical bytes. The signed text goes through
 * DuoSignature, and its hex digest through DuoAuthorization into the header. Date names and letter
 * case are handled without the locale, which could otherwise change the signed bytes.
 */
#include "duo/request.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace quorvane::duo {
namespace {

// Indexed by weekday::c_encoding(), where Sunday is 0.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The ranges are spelled out because isalnum() follows the locale.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void AppendEncoded(std::string& out, std::string_view text) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  for (char ch : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and its shift would index
    // outside kHex; as unsigned it gives "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      // A literal plus sign is encoded as "%2B", so a "+" in the output can only be a blank.
      // DuoSignedText relies on this.
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
}

// ASCII only, whatever the locale: the signed text must be the same on every machine.
std::string AsciiCase(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string DuoDate(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Rounds towards the past, also before 1970, so the time of day below is never negative;
  // 17:29:18.9 gives 17:29:18.
  const auto seconds = floor<std::chrono::seconds>(when);
  const auto day = floor<days>(seconds);
  const year_month_day date(day);
  const hh_mm_ss time(seconds - day);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000",
                     kWeekdays[weekday(day).c_encoding()], static_cast<unsigned>(date.day()),
                     kMonths[static_cast<unsigned>(date.month()) - 1],
                     static_cast<int>(date.year()), time.hours().count(), time.minutes().count(),
                     time.seconds().count());
}

// Repeated names are kept: b=2, a=2, a=1 gives "a=1&a=2&b=2". No parameters give an empty string.
// The sort is on the raw text, before encoding.
std::string DuoFormEncode(const DuoParams& params) {
  // Sorting the pairs orders names first and, within a name, its values: both in byte order,
  // since std::string compares as unsigned char.
  DuoParams sorted = params;
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (const auto& [name, value] : sorted) {
    // After the first pair `out` holds at least "=", so this also separates correctly after an
    // empty name and value.
    if (!out.empty()) out += '&';
    AppendEncoded(out, name);
    out += '=';
    AppendEncoded(out, value);
  }
  return out;
}

// `form` must come from DuoFormEncode, whose every "+" stands for a blank. With an empty form the
// fifth line is empty, so the text ends with the line feed after the path.
std::string DuoSignedText(std::string_view date, std::string_view method, std::string_view host,
                          std::string_view path, std::string_view form) {
  std::string params;
  for (char c : form) {
    if (c == '+') {
      params += "%20";
    } else {
      params += c;
    }
  }
  return fmt::format("{}\n{}\n{}\n{}\n{}", date, AsciiCase(method, true), AsciiCase(host, false),
                     path, params);
}

std::string DuoSignature(std::string_view secret_key, std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha1(), secret_key.data(), static_cast<int>(secret_key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &size);
  std::string hex;
  // Two digits per byte keep leading zeros, 0x0a as "0a"; the 20 bytes of SHA-1 make 40 digits.
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string DuoAuthorization(std::string_view integration_key, std::string_view signature) {
  const std::string plain = fmt::format("{}:{}", integration_key, signature);
  // Base64 writes four characters for each three bytes begun: 61 bytes give 4 * 21 = 84.
  // EVP_EncodeBlock also writes a closing zero byte, which falls on the string's own terminator.
  std::string encoded(4 * ((plain.size() + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                      reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
  encoded.resize(static_cast<std::size_t>(written));
  return "Basic " + encoded;
}

DuoRequest BuildDuoRequest(std::string_view integration_key, std::string_view secret_key,
                           std::string_view host, std::string_view method, std::string_view path,
                           const DuoParams& params, std::chrono::system_clock::time_point when) {
  const std::string date = DuoDate(when);
  const std::string form = DuoFormEncode(params);
  const std::string signature =
      DuoSignature(secret_key, DuoSignedText(date, method, host, path, form));
  DuoRequest request;
  request.method = AsciiCase(method, true);
  // The host keeps its case here, while the signed text has it in lower case.
  request.url = fmt::format("https://{}{}", host, path);
  request.headers = {{"Date", date},
                     {"Authorization", DuoAuthorization(integration_key, signature)},
                     {"User-Agent", std::string(kDuoUserAgent)}};
  // Tests the upper-cased method, so "get" counts as GET. Pass no parameters with GET: they would
  // enter the signature but not the request.
  if (request.method != "GET") {
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = form;
  }
  return request;
}

}  // namespace quorvane::duo
