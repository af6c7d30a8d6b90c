#include "https/client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/ascii.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/quote.h"

namespace quorvane::https {
namespace {

using Result = std::expected<Response, Error>;

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

class Registry;
class Inbox;

// One call from its start to its completion. The Client's thread owns it while libcurl works
// on it; the caller's side reaches it only through `complete`, under `mutex`.
struct Call {
  std::unique_ptr<CURL, EasyCleanup> easy;
  std::unique_ptr<curl_slist, SlistCleanup> headers;
  std::string method, url;  // for error texts
  std::string body;         // libcurl sends it from here
  std::string reply;
  std::size_t max_body = 0;
  bool too_big = false;
  int socket_errno = 0;  // of a socket() that failed
  char error[CURL_ERROR_SIZE] = {};

  std::mutex mutex;
  // Posts the result to the caller's executor; empty once done or dropped with the caller's
  // execution context.
  std::move_only_function<void(Result)> complete;
  std::shared_ptr<Registry> registry;
  std::weak_ptr<Inbox> inbox;
};

// Where callers hand work to the Client's thread: new calls and cancellations.
class Inbox {
 public:
  explicit Inbox(CURLM* multi) : multi_(multi) {}

  void Add(std::shared_ptr<Call> call) {
    std::lock_guard lock(mutex_);
    added_.push_back(std::move(call));
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
  }
  void Cancel(std::weak_ptr<Call> call) {
    std::lock_guard lock(mutex_);
    if (multi_ == nullptr) return;
    cancelled_.push_back(std::move(call));
    curl_multi_wakeup(multi_);
  }
  void Stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    curl_multi_wakeup(multi_);
  }
  // After the thread has ended and before the multi handle goes.
  void Close() {
    std::lock_guard lock(mutex_);
    multi_ = nullptr;
  }
  bool Take(std::deque<std::shared_ptr<Call>>& added, std::deque<std::weak_ptr<Call>>& cancelled) {
    std::lock_guard lock(mutex_);
    added.swap(added_);
    cancelled.swap(cancelled_);
    return !stopping_;
  }

 private:
  std::mutex mutex_;
  CURLM* multi_;
  bool stopping_ = false;
  std::deque<std::shared_ptr<Call>> added_;
  std::deque<std::weak_ptr<Call>> cancelled_;
};

// The pending calls of one execution context. When the context shuts down (it is being
// destroyed), their handlers, which hold coroutine frames and work on that context, are
// destroyed there without running, and their transfers are cancelled.
class Registry {
 public:
  void Add(const std::shared_ptr<Call>& call) {
    std::lock_guard lock(mutex_);
    calls_.emplace(call.get(), call);
  }
  void Remove(Call* call) {
    std::lock_guard lock(mutex_);
    calls_.erase(call);
  }
  void DropAll() {
    std::unordered_map<Call*, std::weak_ptr<Call>> calls;
    {
      std::lock_guard lock(mutex_);
      calls.swap(calls_);
    }
    for (auto& [raw, weak] : calls) {
      std::shared_ptr<Call> call = weak.lock();
      if (!call) continue;
      std::move_only_function<void(Result)> complete;
      {
        std::lock_guard lock(call->mutex);
        complete = std::move(call->complete);
        call->complete = nullptr;
      }
      complete = nullptr;
      if (auto inbox = call->inbox.lock()) inbox->Cancel(call);
    }
  }

 private:
  std::mutex mutex_;
  std::unordered_map<Call*, std::weak_ptr<Call>> calls_;
};

class RegistryService : public asio::execution_context::service {
 public:
  using key_type = RegistryService;
  inline static asio::execution_context::id id;

  explicit RegistryService(asio::execution_context& context)
      : asio::execution_context::service(context), registry(std::make_shared<Registry>()) {}
  void shutdown() override { registry->DropAll(); }

  const std::shared_ptr<Registry> registry;
};

// Runs the completion once; a second finish (a cancellation racing the transfer's end) is
// nothing. The post happens under the call's mutex so that it never meets a context that is
// shutting down (Registry::DropAll takes the same mutex).
void Finish(Call& call, Result result) {
  {
    std::lock_guard lock(call.mutex);
    if (call.complete) {
      call.complete(std::move(result));
      call.complete = nullptr;
    }
  }
  if (call.registry) call.registry->Remove(&call);
}

Error CallError(const Call& call, Error cause) {
  return Errorf("{} {}: {}", call.method, call.url, cause);
}

bool IsDescriptorShortage(int error) { return error == EMFILE || error == ENFILE; }

// Whether the call failed for want of a descriptor. libcurl 7.88 ends a call whose socket()
// fails with CURLE_COULDNT_CONNECT and CURLINFO_OS_ERRNO 0; OpenSocket keeps the errno. Its
// threaded resolver tells nothing when its socketpair, or the lookup thread's own socket,
// finds no descriptor: the call ends with CURLE_COULDNT_RESOLVE_HOST as for a name that does
// not resolve. So then a socketpair of our own asks whether the process has descriptors left.
bool NoDescriptor(const Call& call, CURLcode code) {
  if (code == CURLE_COULDNT_CONNECT) return IsDescriptorShortage(call.socket_errno);
  if (code != CURLE_COULDNT_RESOLVE_HOST) return false;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
    ::close(pair[0]);
    ::close(pair[1]);
    return false;
  }
  return IsDescriptorShortage(errno);
}

Result Outcome(Call& call, CURLcode code) {
  if (call.too_big) {
    return std::unexpected(
        CallError(call, Error(fmt::format("reply body exceeds {} bytes", call.max_body))));
  }
  if (code != CURLE_OK) {
    std::string text = call.error[0] != '\0' ? std::string(call.error) : curl_easy_strerror(code);
    long os_errno = 0;
    curl_easy_getinfo(call.easy.get(), CURLINFO_OS_ERRNO, &os_errno);
    // The TLS library reports a refused allocation as some error of its own, and memory may be
    // back by the time the caller decides: so the process's want of it is asked here, at once.
    const CurlFailure failure{static_cast<int>(code), NoDescriptor(call, code),
                              code == CURLE_OUT_OF_MEMORY || os_errno == ENOMEM || MemoryShort()};
    return std::unexpected(CallError(call, Error::WithValue(std::move(text), failure)));
  }
  Response response;
  curl_easy_getinfo(call.easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(call.reply);
  return response;
}

std::size_t WriteReply(char* data, std::size_t size, std::size_t count, void* user) {
  Call& call = *static_cast<Call*>(user);
  std::size_t length = size * count;
  if (length > call.max_body - call.reply.size()) {
    call.too_big = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  call.reply.append(data, length);
  return length;
}

// libcurl's own socket() call, keeping its errno for NoDescriptor.
curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  Call& call = *static_cast<Call*>(user);
  const curl_socket_t socket = ::socket(address->family, address->socktype, address->protocol);
  if (socket == CURL_SOCKET_BAD) call.socket_errno = errno;
  return socket;
}

bool HasHeader(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return EqualFold(h.name, name); });
}

// The URL's host (IPv6 without brackets) and port, as libcurl will read them.
std::expected<std::pair<std::string, std::uint16_t>, Error> HostAndPort(const std::string& url) {
  std::unique_ptr<CURLU, UrlCleanup> u(curl_url());
  if (!u) return std::unexpected(Error("out of memory"));
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(Error(curl_url_strerror(rc)));
  }
  char* raw_host = nullptr;
  char* raw_port = nullptr;
  CURLUcode rc = curl_url_get(u.get(), CURLUPART_HOST, &raw_host, 0);
  std::unique_ptr<char, CurlFree> host(raw_host);
  if (rc != CURLUE_OK) return std::unexpected(Error(curl_url_strerror(rc)));
  rc = curl_url_get(u.get(), CURLUPART_PORT, &raw_port, CURLU_DEFAULT_PORT);
  std::unique_ptr<char, CurlFree> port(raw_port);
  if (rc != CURLUE_OK) return std::unexpected(Error(curl_url_strerror(rc)));
  std::string name = host.get();
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  return std::pair(std::move(name), static_cast<std::uint16_t>(std::atoi(port.get())));
}

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using Store = std::unique_ptr<X509_STORE, StoreFree>;

// The trusted roots, parsed once; null when `pem` holds no certificate.
Store ParseRoots(const std::string& pem) {
  Store store(X509_STORE_new());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!store || bio == nullptr) {
    BIO_free(bio);
    return nullptr;
  }
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store.get(), cert) == 1) ++count;
    X509_free(cert);
  }
  BIO_free(bio);
  if (count == 0) return nullptr;
  return store;
}

// Each TLS connection's context gets the one parsed store of trusted roots in place of the
// (empty) store libcurl made, so a connection costs no parsing and no copy of the roots; and
// an idle connection (a pending push over HTTP/1.1) gives its record buffers back.
CURLcode PrepareTlsContext(CURL*, void* ssl_ctx, void* roots) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set1_cert_store(ctx, static_cast<X509_STORE*>(roots));
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return CURLE_OK;
}

}  // namespace

// The same reading as libcurl's of CURLOPT_PROXY (7.88), whose failure text would quote the
// URL with its password.
std::expected<void, Error> CheckProxyUrl(const std::string& proxy) {
  auto invalid = [&](std::string_view reason) {
    return std::unexpected(
        Error(fmt::format("proxy: invalid proxy URL {}: {}", Quote(HideUserinfo(proxy)), reason)));
  };
  std::unique_ptr<CURLU, UrlCleanup> u(curl_url());
  if (!u) return std::unexpected(Error("out of memory"));
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, proxy.c_str(),
                                  CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME);
      rc != CURLUE_OK) {
    return invalid(curl_url_strerror(rc));
  }
  char* raw_scheme = nullptr;
  CURLUcode rc = curl_url_get(u.get(), CURLUPART_SCHEME, &raw_scheme, 0);
  std::unique_ptr<char, CurlFree> scheme(raw_scheme);
  if (rc != CURLUE_OK) return invalid(curl_url_strerror(rc));
  static constexpr std::string_view kSchemes[] = {"http",    "https",  "socks",  "socks4",
                                                  "socks4a", "socks5", "socks5h"};
  for (std::string_view known : kSchemes) {
    if (known == scheme.get()) return {};  // libcurl gives the scheme in lower case
  }
  return invalid("unsupported proxy scheme " + Quote(scheme.get()));
}

class Client::Impl {
 public:
  Impl(ClientOptions options, Store roots, CURLM* multi)
      : options_(std::move(options)),
        roots_(std::move(roots)),
        multi_(multi),
        inbox_(std::make_shared<Inbox>(multi)) {
    thread_ = std::thread([this] { FatalOnThrow("the HTTPS client", [this] { Run(); }); });
  }

  ~Impl() {
    inbox_->Stop();
    thread_.join();
    inbox_->Close();
  }

  // A call ready for the thread, or the error that ends it before it starts.
  std::expected<std::shared_ptr<Call>, Error> Prepare(Request request, Limits limits) const;

  const std::shared_ptr<Inbox>& inbox() const { return inbox_; }

 private:
  void Run();

  const ClientOptions options_;
  const Store roots_;
  std::unique_ptr<CURLM, MultiCleanup> multi_;
  std::shared_ptr<Inbox> inbox_;
  std::thread thread_;
};

std::expected<std::shared_ptr<Call>, Error> Client::Impl::Prepare(Request request,
                                                                  Limits limits) const {
  auto call = std::make_shared<Call>();
  call->method = std::move(request.method);
  call->url = std::move(request.url);
  call->body = std::move(request.body);
  call->max_body = options_.max_body;

  auto target = HostAndPort(call->url);
  if (!target) return std::unexpected(CallError(*call, target.error()));
  auto proxy = ChooseProxy(options_.proxy_env, target->first, target->second);
  if (!proxy) return std::unexpected(CallError(*call, proxy.error()));
  if (!proxy->empty()) {
    if (auto usable = CheckProxyUrl(*proxy); !usable) {
      return std::unexpected(CallError(*call, usable.error()));
    }
  }

  call->easy.reset(curl_easy_init());
  CURL* e = call->easy.get();
  if (e == nullptr) return std::unexpected(CallError(*call, Error("out of memory")));

  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    call->headers.release();
    call->headers.reset(list);
    return true;
  };
  bool ok = true;
  for (const Header& h : request.headers) {
    // "Name;" is libcurl's form for a header with an empty value.
    ok = ok && add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // Headers libcurl would add on its own; "Name:" suppresses them.
  bool with_body = !call->body.empty() || call->method == "POST";
  if (!HasHeader(request.headers, "Accept")) ok = ok && add("Accept:");
  if (with_body && !HasHeader(request.headers, "Expect")) ok = ok && add("Expect:");
  if (with_body && !HasHeader(request.headers, "Content-Type")) ok = ok && add("Content-Type:");
  if (!ok) return std::unexpected(CallError(*call, Error("out of memory")));

  curl_easy_setopt(e, CURLOPT_URL, call->url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, call->error);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  // A pending call holds its buffers; replies and request bodies are small. Both are
  // libcurl's smallest sizes.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 1024L);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 16384L);

  // The given roots and nothing else: no CA file or directory of the system's, and the
  // context's store replaced by ours.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &PrepareTlsContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, roots_.get());

  // The proxy as chosen here; libcurl's own reading of the environment is switched off.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy->c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");

  curl_easy_setopt(e, CURLOPT_HTTPHEADER, call->headers.get());
  if (call->method == "GET" && call->body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call->body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, call->body.data());
    if (call->method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, call->method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &WriteReply);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, call.get());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, call.get());

  if (limits.total.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  }
  if (limits.silence.count() > 0) {
    long seconds = static_cast<long>((limits.silence.count() + 999) / 1000);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.silence.count()));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, seconds);
  }
  return call;
}

void Client::Impl::Run() {
  CURLM* multi = multi_.get();
  std::unordered_map<CURL*, std::shared_ptr<Call>> active;
  std::deque<std::shared_ptr<Call>> added;
  std::deque<std::weak_ptr<Call>> cancelled;
  for (;;) {
    bool go_on = inbox_->Take(added, cancelled);
    for (std::shared_ptr<Call>& call : added) {
      CURL* easy = call->easy.get();
      if (CURLMcode rc = curl_multi_add_handle(multi, easy); rc != CURLM_OK) {
        Finish(*call, std::unexpected(CallError(*call, Error(curl_multi_strerror(rc)))));
        continue;
      }
      active.emplace(easy, std::move(call));
    }
    added.clear();
    for (std::weak_ptr<Call>& weak : cancelled) {
      std::shared_ptr<Call> call = weak.lock();
      if (!call) continue;
      auto it = active.find(call->easy.get());
      if (it == active.end()) continue;
      curl_multi_remove_handle(multi, it->first);
      active.erase(it);
      Finish(*call, std::unexpected(CallError(*call, Error("operation cancelled"))));
    }
    cancelled.clear();
    if (!go_on) break;

    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto it = active.find(message->easy_handle);
      if (it == active.end()) continue;
      std::shared_ptr<Call> call = std::move(it->second);
      active.erase(it);
      CURLcode code = message->data.result;  // the message dies with the removal
      curl_multi_remove_handle(multi, call->easy.get());
      Finish(*call, Outcome(*call, code));
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  for (auto& [easy, call] : active) {
    curl_multi_remove_handle(multi, easy);
    Finish(*call, std::unexpected(CallError(*call, Error("the HTTPS client was closed"))));
  }
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

std::expected<std::unique_ptr<Client>, Error> Client::Create(ClientOptions options) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return std::unexpected(Error(curl_easy_strerror(global)));
  // The trust set goes in through an OpenSSL context callback; a libcurl on another TLS
  // library would ignore it.
  const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
  if (version->ssl_version == nullptr ||
      std::string_view(version->ssl_version).find("OpenSSL") != 0) {
    return std::unexpected(Error("https: libcurl does not use OpenSSL"));
  }
  Store roots = ParseRoots(options.trusted_pem);
  if (!roots) return std::unexpected(Error("https: the trusted roots hold no PEM certificate"));
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return std::unexpected(Error("https: cannot make a libcurl multi handle"));
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // As many streams per HTTP/2 connection as the server allows. libcurl opens a further
  // connection for each call that finds every connection full, without waiting for another
  // new one to come up, so a limit of its own (its default is 100) makes a burst of pending
  // pushes open a connection each.
  curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, 2147483647L);
  // libcurl's own bound on the connections it keeps grows with the calls pending (four per
  // call), so a burst of pushes over HTTP/1.1 would leave as many connections idle, holding
  // descriptors that later requests need. With a bound, a call that ends while more
  // connections are open than it allows closes the one idle longest: never more stay idle.
  curl_multi_setopt(
      multi, CURLMOPT_MAXCONNECTS,
      static_cast<long>(std::clamp<std::size_t>(options.max_idle_connections, 1, 1 << 20)));
  return std::unique_ptr<Client>(
      new Client(std::make_unique<Impl>(std::move(options), std::move(roots), multi)));
}

namespace {

// Hands a prepared call to the Client's thread and its result to `handler` on the handler's
// own executor.
struct StartCall {
  std::shared_ptr<Call> call;
  std::shared_ptr<Inbox> inbox;

  template <class Handler>
  void operator()(Handler handler) {
    auto executor = asio::get_associated_executor(handler);
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    call->registry = asio::use_service<RegistryService>(context).registry;
    call->inbox = inbox;

    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([weak_call = std::weak_ptr<Call>(call),
                   weak_inbox = std::weak_ptr<Inbox>(inbox)](asio::cancellation_type) {
        if (auto i = weak_inbox.lock()) i->Cancel(weak_call);
      });
    }
    call->complete = [handler = std::move(handler),
                      work = asio::make_work_guard(executor)](Result result) mutable {
      asio::post(work.get_executor(),
                 [handler = std::move(handler), result = std::move(result)]() mutable {
                   asio::get_associated_cancellation_slot(handler).clear();
                   std::move(handler)(std::move(result));
                 });
      work.reset();
    };
    call->registry->Add(call);
    inbox->Add(std::move(call));
  }
};

}  // namespace

asio::awaitable<std::expected<Response, Error>> Client::Send(Request request, Limits limits) const {
  auto call = impl_->Prepare(std::move(request), limits);
  if (!call) co_return std::unexpected(call.error());
  // A named initiation: g++ 12 mishandles an aggregate temporary inside a co_await
  // expression (it destroyed the temporary's shared_ptr without its count).
  StartCall start{std::move(*call), impl_->inbox()};
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      std::move(start), asio::use_awaitable);
}

}  // namespace quorvane::https
