#include "support/no_descriptor_free.h"
#include "metrics/endpoint.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::metrics {
namespace {

using asio::ip::tcp;
using quorvane::testing::NoDescriptorFree;
using namespace std::chrono_literals;
using namespace std::literals;

// Every wait of these tests gives up after this long: room for a loaded machine, never a
// measure of speed.
constexpr auto kPatience = 60s;

constexpr std::string_view kText =
    "# HELP quorvane_requests_total Access-Requests received.\n"
    "# TYPE quorvane_requests_total counter\n"
    "quorvane_requests_total 7\n";

constexpr std::string_view kGet = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// The descriptors of the process once they number `expected`, or after kPatience: the
// endpoint's thread closes its side of a connection a little after the client's close.
std::size_t DescriptorsSettleAt(std::size_t expected) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  std::size_t count = OpenDescriptors();
  while (count != expected && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
    count = OpenDescriptors();
  }
  return count;
}

struct Response {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;

  // The value of the one field `name`; "(none)" or "(repeated)" otherwise.
  std::string Header(std::string_view name) const {
    std::optional<std::string> found;
    for (const auto& [n, v] : headers) {
      if (n != name) continue;
      if (found) return "(repeated)";
      found = v;
    }
    return found.value_or("(none)");
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& header : headers) names.push_back(header.first);
    return names;
  }
};

// A plain TCP client, blocking but for its reads, which wait at most kPatience.
class Client {
 public:
  // `receive_buffer`, when set, is asked for before connecting, to keep the window small.
  explicit Client(const tcp::endpoint& to, int receive_buffer = 0)
      : fd_(::socket(to.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    EXPECT_GE(fd_, 0) << std::strerror(errno);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    if (!Connect(to)) ADD_FAILURE() << "connect: " << std::strerror(errno);
  }
  // A socket made now and connected later (by Connect()).
  explicit Client(tcp protocol) : fd_(::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connect(const tcp::endpoint& to) {
    return ::connect(fd_, to.data(), static_cast<socklen_t>(to.size())) == 0;
  }

  // False when the endpoint has closed the connection.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One response, its body as long as its Content-Length says (none `to_head` a HEAD
  // request); nullopt when the connection ends first (or kPatience passes, which fails the
  // test).
  std::optional<Response> ReadResponse(bool to_head = false) {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore()) return std::nullopt;
    }
    Response r;
    std::string_view head(pending_.data(), end + 2);
    std::size_t eol = head.find("\r\n");
    r.status_line = std::string(head.substr(0, eol));
    head.remove_prefix(eol + 2);
    while (!head.empty()) {
      eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      head.remove_prefix(eol + 2);
      const std::size_t colon = line.find(": ");
      if (colon == std::string_view::npos) {
        ADD_FAILURE() << "header line without \": \": " << line;
        return std::nullopt;
      }
      r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    pending_.erase(0, end + 4);
    const std::size_t length = to_head ? 0 : std::stoul(r.Header("Content-Length"));
    while (pending_.size() < length) {
      if (!ReadMore()) return std::nullopt;
    }
    r.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return r;
  }

  // Whether the endpoint ends the connection (end of stream or reset) with nothing more sent,
  // within kPatience.
  bool EndsWithoutMore() {
    while (ReadMore()) {
    }
    if (!pending_.empty()) ADD_FAILURE() << "more after the last response: " << pending_;
    return ended_;
  }

  // Whether the endpoint has ended the connection, after at most `wait` for its word.
  bool EndedWithin(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
  }

  // Reads `count` octets of whatever comes.
  bool ReadSome(std::size_t count) {
    while (pending_.size() < count) {
      if (!ReadMore()) return false;
    }
    return true;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Fd() const { return fd_; }

 private:
  // False at the end of the stream, on a reset, or when nothing comes within kPatience.
  bool ReadMore() {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count()));
    if (ready <= 0) {
      ADD_FAILURE() << "no word from the endpoint within the test's patience";
      return false;
    }
    char data[65536];
    const ssize_t n = ::recv(fd_, data, sizeof data, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    pending_.append(data, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string pending_;
  bool ended_ = false;
};

// One request on a connection of its own: its answer, and whether the endpoint then ended the
// connection (waiting for that only where the answer said "Connection: close").
struct Exchange {
  std::optional<Response> response;
  bool ended = false;
};

// Whether `date` is an IMF-fixdate (RFC 9110 section 5.6.7), "Sun, 06 Nov 1994 08:49:37 GMT".
bool IsHttpDate(std::string_view date) {
  constexpr std::string_view kForm = "aaa, 00 aaa 0000 00:00:00 GMT";  // a: a name, 0: a digit
  constexpr std::string_view kDays = "Mon Tue Wed Thu Fri Sat Sun";
  constexpr std::string_view kMonths = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
  if (date.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = date[i] >= '0' && date[i] <= '9';
    if (kForm[i] == '0' ? !digit : kForm[i] != 'a' && kForm[i] != date[i]) return false;
  }
  const std::size_t day = kDays.find(date.substr(0, 3));
  const std::size_t month = kMonths.find(date.substr(8, 3));
  return day != std::string_view::npos && day % 4 == 0 && month != std::string_view::npos &&
         month % 4 == 0;
}

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override { before_ = OpenDescriptors(); }

  void TearDown() override {
    if (endpoint_ != nullptr) {
      EXPECT_EQ(DescriptorsSettleAt(baseline_), baseline_) << "connections the endpoint kept";
      endpoint_.reset();
    }
    EXPECT_EQ(DescriptorsSettleAt(before_), before_) << "descriptors the endpoint left open";
  }

  // Serves `render`, which by default counts its calls and answers kText.
  void Start(EndpointLimits limits = {}, std::function<std::string()> render = {}) {
    if (!render) {
      render = [this] {
        ++renders_;
        return std::string(kText);
      };
    }
    auto endpoint = Endpoint::Listen("127.0.0.1:0", std::move(render), limits);
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error().Text();
    endpoint_ = std::move(*endpoint);
    baseline_ = OpenDescriptors();
  }

  tcp::endpoint Address() const { return endpoint_->LocalEndpoint(); }

  Exchange Ask(std::string_view request) {
    Client client(Address());
    client.Send(request);
    Exchange e;
    e.response = client.ReadResponse();
    if (e.response && e.response->Header("Connection") == "close")
      e.ended = client.EndsWithoutMore();
    return e;
  }

  std::unique_ptr<Endpoint> endpoint_;
  std::atomic<int> renders_{0};
  std::size_t before_ = 0;    // the process's descriptors without the endpoint
  std::size_t baseline_ = 0;  // ... with the endpoint and no connection
};

// What a scraper sees of GET /metrics: the headers Prometheus needs (its parser picks the text
// format by Content-Type), nothing it would have to understand besides, and the text exactly.
TEST_F(EndpointTest, GetMetricsAnswersTheRenderedText) {
  Start();
  // Prometheus's own request, and the forms of target and head that are GET /metrics as well.
  const std::string kRequests[] = {
      "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9812\r\nUser-Agent: Prometheus/2.45.0\r\n"
      "Accept: application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5\r\n"
      "Accept-Encoding: gzip\r\nX-Prometheus-Scrape-Timeout-Seconds: 10\r\n\r\n",
      "GET /metrics?x HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET /metrics?name[]=up&x=%2F HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET http://127.0.0.1:9812/metrics HTTP/1.1\r\nHost: a\r\n\r\n",  // RFC 9112 3.2.2
      "\r\nGET /metrics HTTP/1.1\r\nHost: a\r\n\r\n",                   // RFC 9112 2.2
      "GET /metrics HTTP/1.1\nHost: a\n\n",                             // bare LF line ends
      "GET /metrics HTTP/1.1\r\nhost:a\r\nContent-Length: 0\r\nCONNECTION: keep-alive\r\n\r\n",
  };
  for (const std::string& request : kRequests) {
    SCOPED_TRACE(request);
    const Exchange e = Ask(request);
    ASSERT_TRUE(e.response.has_value());
    EXPECT_EQ(e.response->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(e.response->Names(),
              (std::vector<std::string>{"Content-Type", "Content-Length", "Date"}));
    EXPECT_EQ(e.response->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(e.response->Header("Content-Length"), std::to_string(kText.size()));
    EXPECT_TRUE(IsHttpDate(e.response->Header("Date"))) << e.response->Header("Date");
    EXPECT_EQ(e.response->body, kText);
  }
  EXPECT_EQ(renders_.load(), static_cast<int>(std::size(kRequests)));
}

struct RefusalCase {
  const char* request;
  const char* status_line;
  bool kept;  // the connection serves a GET after the refusal
};

// Another path is 404 whatever the method; another method on /metrics 405 with the one method
// there is. Neither renders. A request with a body ends its connection, since the body is not
// read.
TEST_F(EndpointTest, RefusesOtherPathsAndMethods) {
  Start();
  constexpr RefusalCase kCases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found", true},
      {"GET /metrics/ HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found", true},
      {"GET /metricsz HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found", true},
      {"GET /Metrics HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found", true},
      {"GET /%6detrics HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found", true},
      {"GET /x/../metrics HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found", true},
      {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found", true},
      {"POST /other HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi", "HTTP/1.1 404 Not Found",
       false},
      {"POST /metrics HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", true},
      {"HEAD /metrics HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", true},
      {"PUT /metrics HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", true},
      {"DELETE /metrics?x HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", true},
      // Methods are case-sensitive (RFC 9110 section 9.1).
      {"get /metrics HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", true},
      {"POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 405 Method Not Allowed", false},
  };
  for (const RefusalCase& c : kCases) {
    SCOPED_TRACE(c.request);
    Client client(Address());
    ASSERT_TRUE(client.Send(c.request));
    // The answer to HEAD has no body, which the GET after it shows.
    const bool head = std::string_view(c.request).starts_with("HEAD ");
    const auto refused = client.ReadResponse(head);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status_line, c.status_line);
    const bool is405 = std::string_view(c.status_line).find("405") != std::string_view::npos;
    EXPECT_EQ(refused->Header("Allow"), is405 ? "GET" : "(none)");
    EXPECT_EQ(refused->Header("Content-Type"), "text/plain; charset=utf-8");
    const std::string_view text = std::string_view(c.status_line).substr(9);  // "405 ..."
    EXPECT_EQ(refused->Header("Content-Length"), std::to_string(text.size() + 1));
    EXPECT_EQ(refused->body, head ? "" : std::string(text) + "\n");
    EXPECT_EQ(refused->Header("Connection"), c.kept ? "(none)" : "close");
    if (c.kept) {
      ASSERT_TRUE(client.Send(kGet));
      const auto served = client.ReadResponse();
      ASSERT_TRUE(served.has_value());
      EXPECT_EQ(served->status_line, "HTTP/1.1 200 OK");
    } else {
      EXPECT_TRUE(client.EndsWithoutMore());
    }
  }
  int kept = 0;
  for (const RefusalCase& c : kCases) kept += c.kept ? 1 : 0;
  EXPECT_EQ(renders_.load(), kept);
}

struct MalformedCase {
  std::string_view request;
  std::string_view status_line;
};

// A request the endpoint cannot read with certainty is answered and its connection ended:
// whatever follows could not be framed.
TEST_F(EndpointTest, MalformedRequestsAreRefusedAndClosed) {
  Start();
  constexpr std::string_view k400 = "HTTP/1.1 400 Bad Request";
  constexpr std::string_view k505 = "HTTP/1.1 505 HTTP Version Not Supported";
  const MalformedCase kCases[] = {
      {"GET /metrics\r\n\r\n", k400},
      {"GET  /metrics HTTP/1.1\r\nHost: a\r\n\r\n", k400},
      {"GET /metrics  HTTP/1.1\r\nHost: a\r\n\r\n", k400},
      {"GET /metrics HTTP/1.1 \r\nHost: a\r\n\r\n", k400},
      {"GET /met rics HTTP/1.1\r\nHost: a\r\n\r\n", k400},
      {"GET\t/metrics HTTP/1.1\r\nHost: a\r\n\r\n", k400},
      {"G(T /metrics HTTP/1.1\r\nHost: a\r\n\r\n", k400},
      {"GET /m\xe9trics HTTP/1.1\r\nHost: a\r\n\r\n", k400},
      {"GET /metrics http/1.1\r\nHost: a\r\n\r\n", k400},
      {"GET /metrics HTTP/1\r\nHost: a\r\n\r\n", k400},
      {"GET /metrics HTTP/1.10\r\nHost: a\r\n\r\n", k400},
      {"GET /metrics HTTP/2.0\r\nHost: a\r\n\r\n", k505},
      {"GET /metrics HTTP/1.2\r\nHost: a\r\n\r\n", k505},
      {"GET /metrics HTTP/0.9\r\nHost: a\r\n\r\n", k505},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", k505},  // HTTP/2's preface
      {"GET /metrics HTTP/1.1\r\nHost a\r\n\r\n", k400},
      {"GET /metrics HTTP/1.1\r\nHost : a\r\n\r\n", k400},
      {"GET /metrics HTTP/1.1\r\n: a\r\nHost: a\r\n\r\n", k400},
      {"GET /metrics HTTP/1.1\r\nHost: a\r\nX-Long: b\r\n c\r\n\r\n", k400},  // obs-fold
      {"GET /metrics HTTP/1.1\r\n Host: a\r\n\r\n", k400},
      {"GET /metrics HTTP/1.1\r\nHost: a\r\nX-A: b\rc\r\n\r\n", k400},
      {"GET /metrics HTTP/1.1\r\nHost: a\r\nX-A: b\0c\r\n\r\n"sv, k400},
      {"GET /metrics HTTP/1.1\r\nHost: a\r\nX-A: b\x7f\r\n\r\n", k400},
      {"GET /metrics HTTP/1.1\r\n\r\n", k400},                        // no Host
      {"GET /metrics HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", k400},  // two
      {"GET /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", k400},
      {"GET /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\nhello",
       k400},
      {"GET /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", k400},
      {"GET /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 1, 1\r\n\r\nx", k400},
      {"GET /metrics HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n", k400},
      {"GET /metrics HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", k400},
      {"GET /metrics HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 0"
       "\r\n\r\n0\r\n\r\n",
       k400},
  };
  for (const MalformedCase& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.request)));
    const Exchange e = Ask(c.request);
    ASSERT_TRUE(e.response.has_value());
    EXPECT_EQ(e.response->status_line, c.status_line);
    EXPECT_EQ(e.response->Header("Connection"), "close");
    EXPECT_TRUE(e.ended);
  }
  EXPECT_EQ(renders_.load(), 0);
}

// HTTP/1.0 has no Host field to require, and its connections end with the response, also when
// the client asks to keep them.
TEST_F(EndpointTest, Http10IsAnsweredAndClosed) {
  Start();
  constexpr std::string_view kRequests[] = {
      "GET /metrics HTTP/1.0\r\n\r\n",
      "GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
  };
  for (std::string_view request : kRequests) {
    SCOPED_TRACE(request);
    const Exchange e = Ask(request);
    ASSERT_TRUE(e.response.has_value());
    EXPECT_EQ(e.response->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(e.response->Header("Connection"), "close");
    EXPECT_EQ(e.response->body, kText);
    EXPECT_TRUE(e.ended);
  }
}

// An HTTP/1.1 connection serves requests one after another, also sent at once (pipelined),
// each rendered afresh on the endpoint's thread, until one asks to close it.
TEST_F(EndpointTest, KeepsAConnectionForFurtherRequests) {
  std::atomic<int> calls{0};
  std::atomic<bool> elsewhere{true};
  const std::thread::id test_thread = std::this_thread::get_id();
  Start({}, [&] {
    if (std::this_thread::get_id() == test_thread) elsewhere = false;
    return "quorvane_scrapes " + std::to_string(++calls) + "\n";
  });
  Client client(Address());
  ASSERT_TRUE(client.Send(kGet));
  auto first = client.ReadResponse();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->body, "quorvane_scrapes 1\n");
  EXPECT_EQ(first->Header("Connection"), "(none)");

  ASSERT_TRUE(client.Send(kGet));
  auto second = client.ReadResponse();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->body, "quorvane_scrapes 2\n");

  ASSERT_TRUE(client.Send(std::string(kGet) + "GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n" +
                          std::string(kGet) +
                          "GET /metrics HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  const char* kExpected[][3] = {{"HTTP/1.1 200 OK", "quorvane_scrapes 3\n", "(none)"},
                                {"HTTP/1.1 404 Not Found", "404 Not Found\n", "(none)"},
                                {"HTTP/1.1 200 OK", "quorvane_scrapes 4\n", "(none)"},
                                {"HTTP/1.1 200 OK", "quorvane_scrapes 5\n", "close"}};
  for (const auto& expected : kExpected) {
    auto r = client.ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status_line, expected[0]);
    EXPECT_EQ(r->body, expected[1]);
    EXPECT_EQ(r->Header("Connection"), expected[2]);
  }
  EXPECT_TRUE(client.EndsWithoutMore());
  EXPECT_EQ(calls.load(), 5);
  EXPECT_TRUE(elsewhere.load());
}

// A GET of exactly `size` octets, padded with a header field.
std::string GetOfSize(std::size_t size) {
  const std::string start = "GET /metrics HTTP/1.1\r\nHost: a\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

std::string ManyFields(std::size_t count) {
  std::string request = "GET /metrics HTTP/1.1\r\nHost: a\r\n";
  for (std::size_t i = 0; i < count; ++i) {
    request += "X-Field-" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
  }
  return request + "\r\n";
}

// The request head is bounded, empty line and all, at 8 KiB; whatever goes beyond is refused
// without being kept, however it comes: one long request line, many fields, or octets that
// never end a line.
TEST_F(EndpointTest, BoundsTheRequestHead) {
  Start();
  ASSERT_EQ(EndpointLimits{}.max_head, 8192u);
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
  };
  const Case kCases[] = {
      {"head of 8192 octets", GetOfSize(8192), "HTTP/1.1 200 OK"},
      {"head of 8193 octets", GetOfSize(8193), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"long request line",
       "GET /metrics?" + std::string(9000, 'q') + " HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"many fields", ManyFields(200), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"no line end", std::string(64 * 1024, 'G'), "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Exchange e = Ask(c.request);
    ASSERT_TRUE(e.response.has_value());
    EXPECT_EQ(e.response->status_line, c.status_line);
    if (c.status_line != "HTTP/1.1 200 OK") {
      EXPECT_EQ(e.response->Header("Connection"), "close");
      EXPECT_TRUE(e.ended);
    }
  }
  // The bound holds for each head of a kept connection, not for all of them together.
  Client client(Address());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.Send(GetOfSize(8000)));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
  }
}

// Sends `request` an octet at a time until the endpoint ends the connection; true when it does
// (before the request is all sent).
bool TrickleUntilEnded(Client& client, std::string_view request) {
  for (char c : request) {
    if (!client.Send(std::string_view(&c, 1))) return true;
    if (client.EndedWithin(20ms)) return true;
  }
  return false;
}

// A client that is slow to send a head, or keeps a connection without using it, loses it:
// the head's bound runs from the connection's start for the first request and from the first
// octet of any later one, and octets that trickle in do not extend it. The tests assert that
// the connection ends, not when.
TEST_F(EndpointTest, SlowClientsLoseTheirConnections) {
  Start({.head_time = 100ms, .idle_time = 100ms});
  // Never ends; a head well below the bound on its size, so that only time can end it.
  const std::string slow_head =
      "GET /metrics HTTP/1.1\r\nHost: a\r\nX-Slow: " + std::string(2000, 's');
  {
    SCOPED_TRACE("silent from its start");
    Client client(Address());
    EXPECT_TRUE(client.EndsWithoutMore());
  }
  {
    SCOPED_TRACE("trickling its first head");
    Client client(Address());
    EXPECT_TRUE(TrickleUntilEnded(client, slow_head));
  }
  {
    SCOPED_TRACE("idle after a response");
    Client client(Address());
    ASSERT_TRUE(client.Send(kGet));
    ASSERT_TRUE(client.ReadResponse().has_value());
    EXPECT_TRUE(client.EndsWithoutMore());
  }
  {
    SCOPED_TRACE("trickling its second head");
    Client client(Address());
    ASSERT_TRUE(client.Send(kGet));
    ASSERT_TRUE(client.ReadResponse().has_value());
    EXPECT_TRUE(TrickleUntilEnded(client, slow_head));
  }
}

// Raises the soft descriptor limit to the hard one where it is lower than `needed`; puts it
// back after.
class EnoughDescriptors {
 public:
  explicit EnoughDescriptors(rlim_t needed) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised = saved_;
    if (raised.rlim_cur < needed) raised.rlim_cur = std::min(needed, raised.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &raised);
    enough_ = raised.rlim_cur >= needed;
  }
  ~EnoughDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  EnoughDescriptors(const EnoughDescriptors&) = delete;
  EnoughDescriptors& operator=(const EnoughDescriptors&) = delete;
  bool Enough() const { return enough_; }

 private:
  rlimit saved_{};
  bool enough_ = false;
};

// A thousand connections at once: the endpoint holds no more of them than its bound, the
// rest wait in the listening queue, and once they are gone a scraper is served.
TEST_F(EndpointTest, AThousandConnectionsAtOnce) {
  constexpr std::size_t kConnections = 1000;
  EnoughDescriptors limit(OpenDescriptors() + 2 * kConnections + 64);
  if (!limit.Enough()) GTEST_SKIP() << "the hard descriptor limit is below 2,100";
  Start();
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<Client>(Address()));
    ASSERT_GE(clients.back()->Fd(), 0);
  }
  EXPECT_LE(OpenDescriptors(), baseline_ + kConnections + EndpointLimits{}.max_connections);
  clients.clear();
  const Exchange e = Ask(kGet);
  ASSERT_TRUE(e.response.has_value());
  EXPECT_EQ(e.response->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(e.response->body, kText);
}

// Beyond the bound on connections, a new one waits for a slot and is then served.
TEST_F(EndpointTest, AConnectionBeyondTheBoundIsServedWhenOneEnds) {
  Start({.max_connections = 2});
  auto first = std::make_unique<Client>(Address());
  Client second(Address());
  for (Client* c : {first.get(), &second}) {  // both served, so both taken in
    ASSERT_TRUE(c->Send(kGet));
    ASSERT_TRUE(c->ReadResponse().has_value());
  }
  Client third(Address());
  ASSERT_TRUE(third.Send(kGet));
  EXPECT_LE(OpenDescriptors(), baseline_ + 3 + 2);
  first.reset();
  const auto r = third.ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
}

// A client that leaves in the middle of a long response, or stops reading it, costs its own
// connection only: the endpoint goes on serving.
TEST_F(EndpointTest, AClientThatLeavesOrStopsReadingMidResponse) {
  const std::string long_text(4 << 20, 'm');
  const std::string longer_text(16 << 20, 'm');  // beyond what the kernel buffers for a client
  std::atomic<int> calls{0};
  // The bound on writing holds for a client that reads as well: the texts after the long ones
  // are short, so that a slow machine writes them within it.
  Start({.write_time = 200ms}, [&]() -> std::string {
    switch (++calls) {
      case 1:
        return long_text;
      case 2:
        return longer_text;
      default:
        return std::string(kText);
    }
  });
  {
    SCOPED_TRACE("closes after reading a little");
    Client client(Address());
    ASSERT_TRUE(client.Send(kGet));
    ASSERT_TRUE(client.ReadSome(64 * 1024));
  }
  {
    SCOPED_TRACE("stops reading");
    Client client(Address(), 4096);
    ASSERT_TRUE(client.Send(kGet));
    // The endpoint's side is gone, the client's own descriptor stays.
    EXPECT_EQ(DescriptorsSettleAt(baseline_ + 1), baseline_ + 1);
  }
  const Exchange e = Ask(kGet);
  ASSERT_TRUE(e.response.has_value());
  EXPECT_EQ(e.response->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(e.response->body, kText);
}

// A render that fails is a 500, and the next scrape renders again.
TEST_F(EndpointTest, AFailedRenderIs500) {
  std::atomic<int> calls{0};
  Start({}, [&calls]() -> std::string {
    if (++calls == 1) throw std::runtime_error("registry unavailable");
    return std::string(kText);
  });
  const Exchange failed = Ask(kGet);
  ASSERT_TRUE(failed.response.has_value());
  EXPECT_EQ(failed.response->status_line, "HTTP/1.1 500 Internal Server Error");
  EXPECT_TRUE(failed.ended);
  const Exchange served = Ask(kGet);
  ASSERT_TRUE(served.response.has_value());
  EXPECT_EQ(served.response->body, kText);
}

// An accept that finds no descriptor free leaves the connection queued and the acceptor
// waiting to try again; once a descriptor is free, the connection is served.
TEST_F(EndpointTest, AcceptsAgainAfterRunningOutOfDescriptors) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer build checks each virtual call's object with UndefinedBehaviorSanitizer,
  // whose check opens a pipe; in a process with no descriptor free it takes the endpoint's
  // sound objects for bad ones. The other builds run this test.
  GTEST_SKIP() << "UndefinedBehaviorSanitizer needs descriptors of its own";
#endif
  Start();
  Client client(tcp::v4());  // its socket made while there is room
  ASSERT_GE(client.Fd(), 0);
  {
    NoDescriptorFree none;
    ASSERT_TRUE(client.Connect(Address()));
    ASSERT_TRUE(client.Send(kGet));
    // Time for the endpoint's accept to fail, more than once. On a machine so loaded that it
    // did not try, the test proves less, and still passes.
    std::this_thread::sleep_for(300ms);
  }
  const auto r = client.ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
}

// Destroying the endpoint ends every connection, whatever it waits for: a head, the next
// request, a client that does not read.
TEST_F(EndpointTest, DestructionEndsEveryConnection) {
  const std::string big(16 << 20, 'm');
  Start({}, [&big] { return big; });
  Client silent(Address());
  Client half(Address());
  ASSERT_TRUE(half.Send("GET /metrics HTTP/1.1\r\nHo"));
  Client kept(Address());
  ASSERT_TRUE(kept.Send("GET /none HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(kept.ReadResponse().has_value());
  Client stalled(Address(), 4096);
  ASSERT_TRUE(stalled.Send(kGet));
  ASSERT_TRUE(stalled.ReadSome(1));  // its response has begun
  endpoint_.reset();
  for (Client* c : {&silent, &half, &kept}) EXPECT_TRUE(c->EndsWithoutMore());
  EXPECT_EQ(DescriptorsSettleAt(before_ + 4), before_ + 4);
}

struct ListenFailure {
  const char* listen;
  const char* text;
};

TEST(EndpointListenTest, BadAddressesFailWithTheReason) {
  constexpr ListenFailure kCases[] = {
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"::1:9812", "listen tcp ::1:9812: address ::1:9812: too many colons in address"},
      {"[::1:9812", "listen tcp [::1:9812: address [::1:9812: missing ']' in address"},
      {"[[::1]]:9812",
       "listen tcp [[::1]]:9812: address [[::1]]:9812: unexpected bracket in address"},
      {"127.0.0.1:65536", "listen tcp 127.0.0.1:65536: address 127.0.0.1:65536: invalid port"},
  };
  for (const ListenFailure& c : kCases) {
    SCOPED_TRACE(c.listen);
    auto endpoint = Endpoint::Listen(c.listen, [] { return std::string(); });
    ASSERT_FALSE(endpoint.has_value());
    EXPECT_EQ(endpoint.error().Text(), c.text);
  }
}

TEST(EndpointListenTest, ATakenAddressFailsWithTheReason) {
  auto first = Endpoint::Listen("127.0.0.1:0", [] { return std::string(); });
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  const std::string taken = "127.0.0.1:" + std::to_string((*first)->LocalEndpoint().port());
  auto second = Endpoint::Listen(taken, [] { return std::string(); });
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "listen tcp " + taken + ": bind: Address already in use");
}

bool HasIpv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const tcp::endpoint loopback(asio::ip::make_address("::1"), 0);
  const bool bound = ::bind(fd, loopback.data(), static_cast<socklen_t>(loopback.size())) == 0;
  ::close(fd);
  return bound;
}

// The forms of listen address, each reached at the loopback addresses it covers (IPv6 where
// the host has it).
TEST(EndpointListenTest, ServesOnEachFormOfAddress) {
  struct Case {
    const char* listen;
    std::vector<asio::ip::address> reached;
  };
  const auto v4 = asio::ip::make_address("127.0.0.1");
  const auto v6 = asio::ip::make_address("::1");
  const Case kCases[] = {
      {"127.0.0.1:0", {v4}},
      {"localhost:0", {v4}},
      {"[::1]:0", {v6}},
      {":0", {v4, v6}},
  };
  const bool has_v6 = HasIpv6Loopback();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.listen);
    if (!has_v6 && c.reached == std::vector{v6}) continue;
    auto endpoint = Endpoint::Listen(c.listen, [] { return std::string(kText); });
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error().Text();
    for (const asio::ip::address& address : c.reached) {
      if (address == v6 && !has_v6) continue;
      SCOPED_TRACE(address.to_string());
      Client client(tcp::endpoint(address, (*endpoint)->LocalEndpoint().port()));
      ASSERT_TRUE(client.Send(kGet));
      const auto r = client.ReadResponse();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->body, kText);
    }
  }
}

}  // namespace
}  // namespace quorvane::metrics
