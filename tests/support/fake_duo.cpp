/*
 * Runs an HTTPS server on a loopback port, on a thread of its own, that answers with replies
 * chosen by the test and keeps each request it read. One coroutine accepts connections and starts
 * another per connection, which parses a request, checks its signature, records it, picks a reply
 * and writes it, then reads the next. The verdict of the check is stored in the recorded request
 * and does not change the reply. The test's thread and the server's thread share the reply queue,
 * the default reply, the released reply and the request list under one mutex. The port must be
 * bound before serving starts, because the host name that signatures cover may contain it.
 */
#include "support/fake_duo.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "support/process.h"

namespace quorvane::testing {
namespace {

using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

std::string FixturePath(const char* name) {
  return std::string(QUORVANE_SOURCE_DIR) + "/tests/fixtures/duo/" + name;
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, or the loop would not end.
std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// application/x-www-form-urlencoded, as a service reads it.
std::optional<std::string> FormDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      // Both hex digits must lie inside the text: "%4" at the end is malformed, while "%2F" gives
      // 2 * 16 + 15 = 47, a slash.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = HexDigit(text[i + 1]);
      const int lo = HexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The service's own canonical form: pairs sorted by name then value, RFC 3986 unreserved
// characters kept, everything else (a blank too) as %XX.
std::string Canonical(const std::multimap<std::string, std::string>& params) {
  std::vector<std::pair<std::string, std::string>> pairs(params.begin(), params.end());
  // The multimap orders by name only and keeps equal names in order of arrival; sorting the pairs
  // puts a=2, a=1 into the order a=1, a=2.
  std::sort(pairs.begin(), pairs.end());
  auto escape = [](const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
      // The unsigned type keeps the argument valid for isalnum, and the bound makes bytes beyond
      // ASCII come out escaped even if the locale calls them letters.
      if (std::isalnum(c) != 0 && c < 0x80) {
        out += static_cast<char>(c);
      } else if (c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += escape(name) + "=" + escape(value);
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here: "QQ=="
  // reports 3 bytes, of which 1 is data.
  std::size_t size = static_cast<std::size_t>(n);
  if (text.ends_with("==")) {
    size -= 2;
  } else if (text.ends_with("=")) {
    size -= 1;
  }
  out.resize(size);
  return out;
}

// Gives 40 lowercase digits for the 20 bytes of a SHA-1 MAC. The caller compares the text exactly,
// so a signature in uppercase hex does not match.
std::string HmacSha1Hex(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t size = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, sizeof mac,
                &size) == nullptr) {
    return "";
  }
  std::string hex;
  for (std::size_t i = 0; i < size; ++i) hex += fmt::format("{:02x}", mac[i]);
  return hex;
}

// "Tue, 21 Aug 2012 17:29:18 +0000": RFC 2822 in UTC.
bool DateShaped(std::string_view date) {
  constexpr std::string_view kShape = "Www, 00 Mmm 0000 00:00:00 +0000";
  if (date.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < date.size(); ++i) {
    const char want = kShape[i];
    const char got = date[i];
    // Indexes up to 24 cover day, year and time. The zone from index 26 on is compared literally
    // below, and the letters of day and month are left to the name lookups.
    if (want == '0' && i < 25 && !(got >= '0' && got <= '9')) return false;
    if ((want == ',' || want == ' ' || want == ':' || want == '+') && got != want) return false;
  }
  constexpr std::string_view kDays = "Sun Mon Tue Wed Thu Fri Sat";
  constexpr std::string_view kMonths = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
  return kDays.find(date.substr(0, 3)) != std::string_view::npos &&
         kMonths.find(date.substr(8, 3)) != std::string_view::npos && date.substr(26) == "+0000";
}

}  // namespace

// Names match without regard to case and the first match wins. An absent header and an empty one
// both give "".
std::string FakeDuoRequest::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (Lower(n) == Lower(name)) return v;
  }
  return "";
}

class FakeDuo::Impl {
 public:
  Impl(std::string ikey, std::string skey)
      : ikey_(std::move(ikey)), skey_(std::move(skey)), tls_(asio::ssl::context::tls_server) {
    tls_.use_certificate_chain_file(FixturePath("server.pem"));
    tls_.use_private_key_file(FixturePath("server.key"), asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    // Port 0 lets the system choose a free port, which Port() then reports. Listening begins here,
    // so a client that connects before the thread runs waits in the backlog.
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen(asio::socket_base::max_listen_connections);
    // A timer that does not expire by itself serves as a signal: waits on it end when Release
    // cancels it.
    release_.expires_at(asio::steady_timer::time_point::max());
  }

  int Port() const { return acceptor_.local_endpoint().port(); }

  void Start(std::string api_host) {
    // Set before the thread exists and not changed afterwards, so Check can read it without the
    // lock.
    api_host_ = std::move(api_host);
    // Spawned before run() is called, since run() returns at once when the context has no work.
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  void Stop() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void Script(std::vector<FakeDuoReply> replies) {
    std::lock_guard lock(mutex_);
    // Replaces whatever is left of an earlier script instead of adding to it.
    script_.assign(replies.begin(), replies.end());
  }
  void SetDefault(FakeDuoReply reply) {
    std::lock_guard lock(mutex_);
    default_ = std::move(reply);
  }
  void Release(FakeDuoReply reply) {
    {
      std::lock_guard lock(mutex_);
      released_ = std::move(reply);
    }
    // The timer is also used by the server's thread and is not safe for concurrent use, so the
    // cancel is posted there. The reply is stored first, so that a woken connection finds it.
    asio::post(io_, [this] { release_.cancel(); });
  }
  std::vector<FakeDuoRequest> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // Counts requests since the start, not since the call, and includes those whose reply is still
    // held. Gives false when the limit passes first.
    return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] =
          co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, Serve(TlsStream(std::move(socket), tls_)), asio::detached);
    }
  }

  asio::awaitable<void> Serve(TlsStream stream) {
    // as_tuple delivers errors as values instead of exceptions. A client that breaks off the
    // handshake ends only its own connection and leaves no recorded request.
    auto [handshake] = co_await stream.async_handshake(
        asio::ssl::stream_base::server, asio::experimental::as_tuple(asio::use_awaitable));
    if (handshake) co_return;
    // Lives across requests, because a read may run past the blank line and bring in body bytes or
    // the start of the next request.
    std::string buffer;
    for (;;) {
      auto [ec, head_size] =
          co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                          asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      FakeDuoRequest request;
      std::size_t content_length = 0;
      bool expect_continue = false;
      {
        const std::string head = buffer.substr(0, head_size);
        buffer.erase(0, head_size);
        std::size_t line_end = head.find("\r\n");
        const std::string line = head.substr(0, line_end);
        const std::size_t sp1 = line.find(' ');
        const std::size_t sp2 = line.find(' ', sp1 + 1);
        request.method = line.substr(0, sp1);
        request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        // Stops at the final blank line. For "GET / HTTP/1.1", "Host: a" and the blank line the
        // head has 27 bytes: the field starts at 16, the next start is 25, and 25 + 2 is not below
        // 27.
        for (std::size_t at = line_end + 2; at + 2 < head.size(); at = line_end + 2) {
          line_end = head.find("\r\n", at);
          const std::string field = head.substr(at, line_end - at);
          const std::size_t colon = field.find(':');
          std::string value = field.substr(colon + 1);
          value.erase(0, value.find_first_not_of(' '));
          request.headers.emplace_back(field.substr(0, colon), value);
          if (Lower(field.substr(0, colon)) == "content-length") {
            content_length = std::stoul(value);
          }
          if (Lower(field.substr(0, colon)) == "expect" && Lower(value) == "100-continue") {
            expect_continue = true;
          }
        }
      }
      // A client that sent this header may hold back its body until it gets the interim response;
      // without it, the body read below could stall.
      if (expect_continue) {
        co_await asio::async_write(stream,
                                   asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                                   asio::experimental::as_tuple(asio::use_awaitable));
      }
      if (buffer.size() < content_length) {
        // Only the rest is read: with a length of 50 and 20 bytes already buffered, 30 more.
        auto [body_ec, n] =
            co_await asio::async_read(stream, asio::dynamic_buffer(buffer),
                                      asio::transfer_exactly(content_length - buffer.size()),
                                      asio::experimental::as_tuple(asio::use_awaitable));
        if (body_ec) co_return;
      }
      request.body = buffer.substr(0, content_length);
      buffer.erase(0, content_length);
      // Must come before the request is recorded, since the list receives a copy that has to
      // include the parameters and the verdict.
      Check(request);

      FakeDuoReply reply;
      {
        // Recording and choosing under one lock pairs the nth recorded request with the nth
        // scripted reply, even across connections. Once the script is used up, the default is
        // copied each time.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        if (!script_.empty()) {
          reply = std::move(script_.front());
          script_.pop_front();
        } else {
          reply = default_;
        }
      }
      arrived_.notify_all();
      if (reply.hold) {
        for (;;) {
          {
            // Checked before waiting, so a Release that came earlier is not missed. The lock ends
            // before the wait, or Release would block on it. The cancel runs on this same thread,
            // so it cannot slip in between check and wait. The released reply is not cleared, so
            // later held requests get it at once.
            std::lock_guard lock(mutex_);
            if (released_) {
              reply = *released_;
              break;
            }
          }
          co_await release_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
      }
      const std::string out = fmt::format(
          "HTTP/1.1 {} Scripted\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
          reply.status, reply.body.size(), reply.body);
      auto [write_ec, written] = co_await asio::async_write(
          stream, asio::buffer(out), asio::experimental::as_tuple(asio::use_awaitable));
      if (write_ec) co_return;
    }
  }

  // Rebuilds the signed text from the request as received and compares signatures.
  void Check(FakeDuoRequest& request) const {
    const std::size_t query_at = request.target.find('?');
    const std::string path = request.target.substr(0, query_at);
    const std::string query =
        query_at == std::string::npos ? "" : request.target.substr(query_at + 1);
    const std::string form = request.method == "GET" ? query : request.body;
    // The bound includes the end, so a trailing "&" yields an empty pair: "a=1&" becomes "=&a=1"
    // in canonical form and is refused below.
    for (std::size_t at = 0; !form.empty() && at <= form.size();) {
      const std::size_t end = std::min(form.find('&', at), form.size());
      const std::string pair = form.substr(at, end - at);
      const std::size_t eq = pair.find('=');
      auto name = FormDecode(pair.substr(0, eq));
      auto value = FormDecode(eq == std::string::npos ? "" : pair.substr(eq + 1));
      if (!name || !value) {
        request.signature_problem = "malformed form pair " + pair;
        return;
      }
      request.params.emplace(*name, *value);
      at = end + 1;
    }
    const std::string canonical = Canonical(request.params);
    // A blank must travel as "+" but is signed as "%20", so "a b" is sent as "a+b". A literal plus
    // is "%2B" in both and cannot be confused with it. Pairs sent out of order fail here too.
    if (Replaced(canonical, "%20", "+") != form) {
      request.signature_problem = "parameters not in canonical form: " + form;
      return;
    }
    const std::string date = request.Header("Date");
    if (!DateShaped(date)) {
      request.signature_problem = "Date is not an RFC 2822 UTC date: " + date;
      return;
    }
    if (Lower(request.Header("Host")) != Lower(api_host_)) {
      request.signature_problem = "Host header " + request.Header("Host");
      return;
    }
    const std::string authorization = request.Header("Authorization");
    if (!authorization.starts_with("Basic ")) {
      request.signature_problem = "Authorization is not Basic";
      return;
    }
    const auto credentials = Base64Decode(std::string_view(authorization).substr(6));
    // Failed decoding and a missing colon both end up as npos, so one test covers them.
    const std::size_t colon = credentials ? credentials->find(':') : std::string::npos;
    if (colon == std::string::npos) {
      request.signature_problem = "Authorization does not decode to key:signature";
      return;
    }
    if (credentials->substr(0, colon) != ikey_) {
      request.signature_problem = "unknown integration key";
      return;
    }
    // Five lines: the date as sent, the method, the lowercase host, the path without its query,
    // and the parameters with blanks as "%20".
    const std::string text =
        date + "\n" + request.method + "\n" + Lower(api_host_) + "\n" + path + "\n" + canonical;
    if (credentials->substr(colon + 1) != HmacSha1Hex(skey_, text)) {
      request.signature_problem = "signature does not verify";
    }
  }

  const std::string ikey_;
  const std::string skey_;
  std::string api_host_;
  // Declared before the acceptor and the timer, which are built on it and must be destroyed before
  // it.
  asio::io_context io_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_{io_};
  asio::steady_timer release_{io_};
  std::thread thread_;

  // Guards the four members declared after the condition variable; mutable so that const readers
  // can lock it.
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::deque<FakeDuoReply> script_;
  FakeDuoReply default_{200, R"({"stat":"OK","response":{"time":1357020061}})", false};
  std::optional<FakeDuoReply> released_;
  std::vector<FakeDuoRequest> requests_;
};

FakeDuo::FakeDuo(std::string integration_key, std::string secret_key, std::string api_host)
    : impl_(std::make_unique<Impl>(std::move(integration_key), std::move(secret_key))) {
  port_ = impl_->Port();
  api_host_ = Replaced(std::move(api_host), "{port}", std::to_string(port_));
  impl_->Start(api_host_);
}

// Joins the thread before its members go away; destroying a thread that is still joinable would
// terminate the process.
FakeDuo::~FakeDuo() { impl_->Stop(); }

void FakeDuo::Script(std::vector<FakeDuoReply> replies) { impl_->Script(std::move(replies)); }
void FakeDuo::SetDefault(FakeDuoReply reply) { impl_->SetDefault(std::move(reply)); }
void FakeDuo::Release(FakeDuoReply reply) { impl_->Release(std::move(reply)); }
std::vector<FakeDuoRequest> FakeDuo::Requests() const { return impl_->Requests(); }
bool FakeDuo::WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
  return impl_->WaitForRequests(count, limit);
}

std::string FakeDuoCaPem() { return ReadFile(FixturePath("ca.pem")); }

}  // namespace quorvane::testing
