#include "ldap/connection.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/log_writer.h"
#include "ldap/ber.h"
#include "ldap/filter.h"
#include "ldap/internal/deadline.h"
#include "ldap/internal/transport.h"
#include "ldap/result.h"
#include "ldap/url.h"

namespace quorvane::ldap {
namespace {

constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
// What one read asks for. LDAP responses of the checks are well under 1 KiB; a longer one
// arrives over several reads.
constexpr std::size_t kReadSize = 4096;
constexpr std::string_view kResponseTimeout = "ldap: timeout waiting for response";

// What a step that was cancelled, or that found its deadline passed, returns; the caller
// names an expiry instead.
std::string AbortedText() { return asio::error_code(asio::error::operation_aborted).message(); }

Error NetworkError(std::string text) { return MakeResultError(kErrorNetwork, "", std::move(text)); }

// RFC 4511 section 4.4.1: an unsolicited ExtendedResponse (message ID 0) with this name
// says that the server is closing the connection.
constexpr std::string_view kNoticeOfDisconnection = "1.3.6.1.4.1.1466.20036";

bool IsNoticeOfDisconnection(const Message& message) {
  return message.id == 0 && message.op == Op::kExtendedResponse && message.result &&
         message.response_name == kNoticeOfDisconnection;
}

// What the waiting request fails with: the notice's result (unavailable, busy, protocolError
// and so on), or the connection's own end when a server sends the notice with success.
Error NoticeError(const LdapResult& result) {
  if (result.code == kResultSuccess) return NetworkError(std::string(kConnectionClosed));
  return MakeResultError(result.code, result.matched_dn, result.diagnostic);
}

std::string ReadFailure(const asio::error_code& ec) {
  // A peer that closes the stream mid-message, with or without TLS close_notify.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "unexpected EOF";
  return ec.message();
}

// Every check of the server opens the same URL: each thread parses it once. The endpoint is
// shared, so that an opening that waits keeps its own even when the thread parses another URL.
using ParsedEndpoint = std::expected<std::shared_ptr<const Endpoint>, Error>;
const ParsedEndpoint& ParseEndpointOnce(std::string_view url) {
  struct Last {
    std::string url;
    ParsedEndpoint endpoint = std::unexpected(Error(""));
  };
  thread_local std::optional<Last> last;
  if (!last || last->url != url) {
    auto parsed = ParseEndpoint(url);
    last.emplace(Last{std::string(url),
                      parsed ? ParsedEndpoint(std::make_shared<const Endpoint>(std::move(*parsed)))
                             : std::unexpected(std::move(parsed.error()))});
  }
  return last->endpoint;
}

// RFC 4511 section 4.1.1 ties a response to its request by the message ID alone; the type
// must be checked too, or any response with code 0 for the ID of a bind (a SearchResultDone,
// say) would pass for a successful bind.
Error UnexpectedResponse(const Message& response, std::string_view request) {
  std::string type;
  if (!response.op) {
    type = "message without a protocolOp";
  } else if (std::string_view name = OpName(*response.op); !name.empty()) {
    type = name;
  } else {
    type = fmt::format("message with application tag {}", static_cast<std::uint32_t>(*response.op));
  }
  return MakeResultError(kErrorUnexpectedResponse, "",
                         fmt::format("ldap: unexpected {} in reply to a {}", type, request));
}

asio::awaitable<std::expected<std::unique_ptr<Connection>, Error>> Failed(Error error) {
  co_return std::unexpected(std::move(error));
}

}  // namespace

namespace {

// The read buffer of the last connection that ended on this thread, for the next one to
// start with: every check opens a connection, and its buffer would otherwise be allocated
// anew each time. `spare_gone` is trivially destructible, so a connection that ends after
// the thread's objects were destroyed still finds out that the spare is gone.
constexpr std::size_t kSpareLimit = 64 * 1024;  // a buffer a large search grew is let go
struct Spare {
  std::string buffer;
  ~Spare();
};
thread_local bool spare_gone = false;
thread_local Spare spare;
Spare::~Spare() { spare_gone = true; }

}  // namespace

Connection::Connection(std::unique_ptr<internal::Transport> transport, Options options)
    : transport_(std::move(transport)), options_(options) {
  if (!spare_gone) buffer_.swap(spare.buffer);
  buffer_.clear();
}

Connection::~Connection() {
  if (spare_gone || buffer_.capacity() > kSpareLimit ||
      buffer_.capacity() <= spare.buffer.capacity()) {
    return;
  }
  buffer_.clear();
  spare.buffer.swap(buffer_);
}

const Logger& Connection::ProcessLogger() const {
  return options_.process_log != nullptr ? *options_.process_log : ProcessLog();
}

asio::awaitable<std::expected<std::unique_ptr<Connection>, Error>> Connection::Open(
    std::string_view url, Options options) {
  // Parsed before the coroutine starts, so that it keeps no reference to `url`.
  const ParsedEndpoint& parsed = ParseEndpointOnce(url);
  if (!parsed) return Failed(parsed.error());
  return Open(*parsed, options);
}

asio::awaitable<std::expected<std::unique_ptr<Connection>, Error>> Connection::Open(
    std::shared_ptr<const Endpoint> shared, Options options) {
  const Endpoint& endpoint = *shared;
  internal::Deadline deadline(co_await asio::this_coro::executor, options.open_timeout);
  asio::awaitable<internal::DialResult> dial;
  switch (endpoint.kind) {
    case Endpoint::Kind::kTcp:
      dial = internal::DialTcp(endpoint.host, endpoint.port, deadline);
      break;
    case Endpoint::Kind::kTls:
      dial = internal::DialTls(endpoint.host, endpoint.port, deadline);
      break;
    case Endpoint::Kind::kUnix:
      dial = internal::DialUnix(endpoint.path, deadline);
      break;
  }
  auto transport = co_await std::move(dial);
  if (!transport && deadline.Expired()) {
    const asio::error_code timed_out = asio::error::timed_out;
    // Named as the dialers name it.
    const std::string target = endpoint.kind == Endpoint::Kind::kUnix
                                   ? "unix " + endpoint.path
                                   : "tcp " + JoinHostPort(endpoint.host, endpoint.port);
    co_return std::unexpected(
        NetworkError(fmt::format("dial {}: {}", target, timed_out.message())));
  }
  if (!transport) co_return std::unexpected(NetworkError(transport.error().Text()));
  co_return std::unique_ptr<Connection>(new Connection(std::move(*transport), options));
}

// One coroutine for the whole wait, reads and framing included: a frame per nested
// coroutine would be allocated for every response.
asio::awaitable<std::expected<Message, Error>> Connection::Receive(std::int32_t id,
                                                                   internal::Deadline& deadline) {
  for (;;) {
    auto length = FrameLength(buffer_);
    if (!length) {
      closing_ = broken_ = true;
      co_return std::unexpected(Errorf("unable to read LDAP response packet: {}", length.error()));
    }
    if (*length == 0) {
      // The read goes straight into the buffer's tail; only what arrived is kept, also when
      // the read is cut short by cancellation (the frame's destruction runs the guard).
      struct KeepArrived {
        std::string& buffer;
        std::size_t size;
        ~KeepArrived() { buffer.resize(size); }
      } keep{buffer_, buffer_.size()};
      buffer_.resize(keep.size + kReadSize);
      const asio::mutable_buffer into = asio::buffer(buffer_.data() + keep.size, kReadSize);
      // What has arrived is taken without a wait, and so without the deadline's timer.
      std::optional<std::tuple<asio::error_code, std::size_t>> got;
      if (transport_->CanTry()) got = transport_->TryRead(into);
      if (!got) {
        auto step = deadline.Guard([transport = transport_.get()] { transport->Cancel(); });
        if (!step) co_return std::unexpected(Error(AbortedText()));
        if (transport_->CanTry()) {
          auto [waited] = co_await transport_->WaitReadable();
          if (!waited) continue;  // read it at the top
          got.emplace(waited, 0);
        } else {
          got = co_await transport_->ReadSome(into);
        }
      }
      auto [ec, n] = *got;
      keep.size += n;
      if (ec == asio::error::operation_aborted) co_return std::unexpected(Error(ec.message()));
      if (ec) {
        closing_ = broken_ = true;
        co_return std::unexpected(
            Error(fmt::format("unable to read LDAP response packet: {}", ReadFailure(ec))));
      }
      continue;
    }
    // The frame leaves the buffer only here, with no wait before the message is handed out,
    // so that no message is lost to a timer that fires while it arrives.
    const std::string_view raw(buffer_.data(), *length);
    auto message = DecodeMessage(raw);
    if (message && message->id != id) ReportUnexpected(message->id, raw);
    buffer_.erase(0, *length);
    if (!message) {
      closing_ = broken_ = true;
      co_return std::unexpected(Errorf("unable to read LDAP response packet: {}", message.error()));
    }
    if (message->id == id) co_return std::move(*message);
    if (IsNoticeOfDisconnection(*message)) {
      // The server has ended the session and answers nothing more on this stream, which it
      // may never close; the stream carries no TLS shutdown either.
      closing_ = broken_ = true;
      co_return std::unexpected(NoticeError(*message->result));
    }
  }
}

void Connection::ReportUnexpected(std::int64_t id, std::string_view raw) const {
  ProcessLogger().Printf("Received unexpected message {}, {}", id, closing_);
  // Through the log writer, which never waits for the reader of dump_fd: this runs on a
  // serving thread. One line per call, so that each goes out whole and the dump keeps its
  // layout even when lines of other threads come between.
  const std::string dump = DumpMessage(raw);
  for (std::size_t start = 0; start < dump.size();) {
    const std::size_t end = std::min(dump.find('\n', start), dump.size());
    std::string line = dump.substr(start, end - start);
    line += '\n';
    LogWriter::Process().Write(options_.dump_fd, std::move(line));
    start = end + 1;
  }
}

asio::awaitable<std::expected<void, Error>> Connection::Send(std::string request,
                                                             internal::Deadline& deadline) {
  if (closing_) co_return std::unexpected(NetworkError(std::string(kConnectionClosed)));
  // A request that went out only in part (failed, timed out or cancelled) leaves the stream
  // unusable: nothing more may be sent on it.
  struct BreakUnlessSent {
    Connection* connection;
    bool sent = false;
    ~BreakUnlessSent() {
      if (!sent) connection->closing_ = connection->broken_ = true;
    }
  } guard{this};
  std::size_t done = 0;
  if (transport_->CanTry()) {
    auto [ec, n] = transport_->TrySend(asio::buffer(request));
    if (ec) {
      co_return std::unexpected(Error(fmt::format("unable to send request: {}", ec.message())));
    }
    done = n;
  }
  if (done < request.size()) {
    auto step = deadline.Guard([transport = transport_.get()] { transport->Cancel(); });
    if (!step) co_return std::unexpected(Error(AbortedText()));
    auto [ec, n] = co_await transport_->Write(asio::buffer(request) + done);
    if (ec) {
      co_return std::unexpected(Error(fmt::format("unable to send request: {}", ec.message())));
    }
    guard.sent = true;
    co_return std::expected<void, Error>();
  }
  guard.sent = true;
  // A nearby server answers within microseconds, not at once: the thread's other ready work
  // runs first, so that the read that follows mostly finds the response there and needs
  // neither the reactor nor a timer. A cancellation that comes meanwhile ends the request
  // here, as it would have ended the wait for its response.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    co_return std::unexpected(Error(AbortedText()));
  }
  co_return std::expected<void, Error>();
}

asio::awaitable<std::expected<void, Error>> Connection::SimpleBind(std::string name,
                                                                   std::string password) {
  exchange_ = Exchange();
  if (password.empty()) {
    co_return std::unexpected(
        MakeResultError(kErrorEmptyPassword, "", std::string(kEmptyPasswordNotAllowed)));
  }
  if (closing_) co_return std::unexpected(NetworkError(std::string(kConnectionClosed)));
  const std::int32_t id = next_id_++;
  // One bound for the whole request, from sending it to its last response: its expiry ends
  // the exchange where it waits and closes the connection to further requests.
  internal::Deadline deadline(co_await asio::this_coro::executor, options_.response_timeout);
  std::expected<void, Error> result =
      co_await Send(EncodeBindRequest(id, name, password), deadline);
  if (result) {
    exchange_.written = true;
    auto response = co_await Receive(id, deadline);
    // RFC 4511 section 4.13: an IntermediateResponse is not the response to the request.
    while (response && response->op == Op::kIntermediateResponse) {
      response = co_await Receive(id, deadline);
    }
    exchange_.answered = response.has_value();
    if (!response) {
      result = std::unexpected(response.error());
    } else if (response->op != Op::kBindResponse) {
      // The exchange can no longer be trusted, so nothing more is sent on it.
      closing_ = true;
      result = std::unexpected(UnexpectedResponse(*response, "bind"));
    } else if (response->control_error) {
      result = std::unexpected(*response->control_error);
    } else {
      result = CheckResult(*response);
    }
  }
  if (!result && deadline.Expired()) {
    closing_ = broken_ = true;  // the expiry shut the stream down
    exchange_.timed_out = true;
    co_return std::unexpected(NetworkError(std::string(kResponseTimeout)));
  }
  co_return result;
}

asio::awaitable<std::expected<SearchResult, Error>> Connection::Search(std::string base_dn,
                                                                       std::string filter) {
  return Search(std::move(base_dn), std::move(filter), Scope::kWholeSubtree, {});
}

asio::awaitable<std::expected<SearchResult, Error>> Connection::Search(
    std::string base_dn, std::string filter, Scope scope, std::vector<std::string> attributes) {
  exchange_ = Exchange();
  auto compiled = CompileFilter(filter);
  if (!compiled) co_return std::unexpected(compiled.error());
  if (closing_) co_return std::unexpected(NetworkError(std::string(kConnectionClosed)));
  const std::int32_t id = next_id_++;
  internal::Deadline deadline(co_await asio::this_coro::executor, options_.response_timeout);
  std::expected<SearchResult, Error> result = SearchResult();
  if (auto sent = co_await Send(EncodeSearchRequest(id, base_dn, *compiled, scope, attributes),
                                deadline);
      !sent) {
    result = std::unexpected(sent.error());
  } else {
    exchange_.written = true;
  }
  while (result) {
    auto response = co_await Receive(id, deadline);
    if (!response) {
      result = std::unexpected(response.error());
    } else if (response->op == Op::kSearchResultEntry) {
      result->entry_dns.push_back(response->entry_dn.value_or(""));
      result->entry_attributes.push_back(std::move(response->entry_attributes));
    } else if (response->op == Op::kSearchResultReference) {
      if (response->reference_urls) result->references.push_back(response->reference_urls->front());
    } else if (response->op == Op::kSearchResultDone) {
      exchange_.answered = true;
      if (auto checked = CheckResult(*response); !checked) {
        result = std::unexpected(checked.error());
      } else if (response->control_error) {
        result = std::unexpected(*response->control_error);
      }
      break;
    } else if (response->op != Op::kIntermediateResponse) {  // RFC 4511 section 4.13
      exchange_.answered = true;
      closing_ = true;
      result = std::unexpected(UnexpectedResponse(*response, "search"));
    }
  }
  if (!result && deadline.Expired()) {
    closing_ = broken_ = true;
    exchange_.timed_out = true;
    co_return std::unexpected(NetworkError(std::string(kResponseTimeout)));
  }
  co_return result;
}

asio::awaitable<std::expected<std::string, Error>> Connection::WhoAmI() {
  exchange_ = Exchange();
  if (closing_) co_return std::unexpected(NetworkError(std::string(kConnectionClosed)));
  const std::int32_t id = next_id_++;
  internal::Deadline deadline(co_await asio::this_coro::executor, options_.response_timeout);
  std::expected<std::string, Error> result = std::string();
  if (auto sent = co_await Send(EncodeExtendedRequest(id, kWhoAmIOid), deadline); !sent) {
    result = std::unexpected(sent.error());
  } else {
    exchange_.written = true;
    auto response = co_await Receive(id, deadline);
    while (response && response->op == Op::kIntermediateResponse) {
      response = co_await Receive(id, deadline);
    }
    exchange_.answered = response.has_value();
    if (!response) {
      result = std::unexpected(response.error());
    } else if (response->op != Op::kExtendedResponse) {
      closing_ = true;
      result = std::unexpected(UnexpectedResponse(*response, "extended request"));
    } else if (auto checked = CheckResult(*response); !checked) {
      result = std::unexpected(checked.error());
    } else {
      result = response->response_value.value_or("");
    }
  }
  if (!result && deadline.Expired()) {
    closing_ = broken_ = true;
    exchange_.timed_out = true;
    co_return std::unexpected(NetworkError(std::string(kResponseTimeout)));
  }
  co_return result;
}

bool Connection::ResumedTls() const { return transport_->Resumed(); }

bool Connection::Reusable() {
  if (closing_) return false;
  if (buffer_.empty() && !transport_->EndPending()) return true;
  closing_ = broken_ = true;
  return false;
}

asio::awaitable<void> Connection::Close() {
  if (closed_) co_return;
  closed_ = closing_ = true;
  if (!broken_) {
    if (auto ec = co_await transport_->Shutdown()) ProcessLogger().Print(ec.message());
  }
  if (auto ec = transport_->Close()) ProcessLogger().Print(ec.message());
}

}  // namespace quorvane::ldap
