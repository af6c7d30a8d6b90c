/*
 * Starts the server binary on a generated configuration file, waits until it listens, and hands
 * its log to tests with secrets masked. The constructor turns a ServerConfig into text, launches
 * the Child, and tries again with new ports when a chosen one was taken. secrets_ is filled before
 * the process starts; it feeds both the redaction of what tests read and the check of the raw
 * outputs at destruction. NewRequestLines moves the offset out_read_ forward, so a call goes on
 * where the previous one stopped.
 */
#include "support/quorvane_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/capture.h"
#include "support/slapd.h"
#include "support/udp_queue.h"

namespace quorvane::testing {
namespace {

// Backslashes and double quotes get a backslash in front, so a"b\c becomes "a\"b\\c". Other
// characters, line breaks included, pass through unchanged.
std::string Quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// An empty value writes no line at all, so the server sees the key as missing, not as set to "". A
// test that needs an explicitly empty key has to put it in more_text.
void Key(std::string& text, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  text.append(name).append(" = ").append(Quoted(value)).append("\n");
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty string matches at every position and the loop
// would not end.
std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The inodes of the UDP sockets bound to `port` on any address.
std::set<std::string> UdpSocketInodes(int port) {
  std::set<std::string> inodes;
  for (const UdpSocket& socket : UdpSocketsOn(port)) inodes.insert(socket.inode);
  return inodes;
}

// Whether process `pid` holds one of the sockets `inodes`.
bool HoldsSocket(pid_t pid, const std::set<std::string>& inodes) {
  // With no socket on the port yet there is nothing to look for, which saves walking the
  // descriptors.
  if (inodes.empty()) return false;
  std::error_code ec;
  // The error code keeps the constructor from throwing when the process is already gone; the loop
  // then has no entries and the answer is false.
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // A descriptor can be closed between the listing and this read. The target is then empty and
    // fails the prefix test below.
    std::error_code link_error;
    const std::string target = std::filesystem::read_symlink(fd.path(), link_error).string();
    // The link reads "socket:[12345]", 14 characters: 8 of prefix are skipped and 14 - 9 = 5 are
    // kept, which drops the closing bracket and leaves "12345".
    if (target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Keys belong to the section header above them, so the order of these calls matters: Listen,
// Clients and TimeOut occur in more than one section. A flag that is false leaves its key out, and
// the server's own default applies.
std::string ConfigText(const ServerConfig& c) {
  std::string text = "[Radius]\n";
  Key(text, "Listen", c.listen);
  Key(text, "Secret", c.secret);
  Key(text, "Clients", c.clients);
  if (c.require_message_authenticator) text += "RequireMessageAuthenticator = true\n";
  Key(text, "MaxInFlight", c.max_in_flight);
  Key(text, "RejectDelay", c.reject_delay);
  text += "[Ldap]\n";
  Key(text, "Addr", c.addr);
  Key(text, "UserDn", c.user_dn);
  Key(text, "BaseDn", c.base_dn);
  Key(text, "User", c.user);
  Key(text, "Password", c.password);
  Key(text, "GroupFilter", c.group_filter);
  Key(text, "MaxConcurrent", c.max_concurrent);
  Key(text, "ConnectTimeOut", c.connect_timeout);
  Key(text, "TimeOut", c.timeout);
  if (c.reuse_connections) text += "ReuseConnections = true\n";
  // The section appears when Duo is enabled or one of its three credentials is set, so a test can
  // also write an incomplete one. Setting duo_timeout alone, for example, writes nothing.
  if (c.duo_enabled || !c.duo_ikey.empty() || !c.duo_skey.empty() || !c.duo_api_host.empty()) {
    text += "[Duo]\n";
    if (c.duo_enabled) text += "Enabled = true\n";
    Key(text, "IKey", c.duo_ikey);
    Key(text, "SKey", c.duo_skey);
    Key(text, "APIHost", c.duo_api_host);
    Key(text, "FailMode", c.duo_fail_mode);
    Key(text, "TimeOut", c.duo_timeout);
    if (c.duo_send_client_ip) text += "SendClientIp = true\n";
    if (c.duo_append) text += "Append = true\n";
    if (c.duo_challenge) text += "Challenge = true\n";
    Key(text, "UsernameAttribute", c.duo_username_attribute);
  }
  if (!c.radsec_listen.empty()) {
    text += "[RadSec]\n";
    Key(text, "Listen", c.radsec_listen);
    Key(text, "Certificate", c.radsec_certificate);
    Key(text, "Key", c.radsec_key);
    Key(text, "ClientCA", c.radsec_client_ca);
    Key(text, "ClientCRL", c.radsec_client_crl);
    Key(text, "Clients", c.radsec_clients);
    Key(text, "PeerNames", c.radsec_peer_names);
  }
  // Comes last, so a key in more_text without a section header of its own falls into the last
  // section written above.
  return text + c.more_text;
}

std::vector<std::string> KnownSecrets(const ServerConfig& config) {
  std::vector<std::string> secrets{std::string(kServicePassword)};
  for (const DirectoryUser& user : kDirectoryUsers) secrets.emplace_back(user.password);
  // Empty values are left out because an empty string is found in every text, and ExpectNoSecret
  // would then fail on any output.
  for (const std::string* s : {&config.secret, &config.password, &config.duo_skey}) {
    if (!s->empty()) secrets.push_back(*s);
  }
  return secrets;
}

std::string Redact(std::string text, const std::vector<std::string>& secrets) {
  // Longest first, so that a secret holding another is replaced whole.
  std::vector<std::string> sorted = secrets;
  // With "abc" and "abcdef" both secret, replacing the short one first would turn "abcdef" into
  // "<secret>def" and show the tail of the longer one.
  std::sort(sorted.begin(), sorted.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& s : sorted) {
    // Replaced needs a non-empty search string, and callers can pass secrets of their own here.
    if (!s.empty()) text = Replaced(std::move(text), s, "<secret>");
  }
  return text;
}

void ExpectNoSecret(std::string_view what, std::string_view text,
                    const std::vector<std::string>& secrets) {
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    // Comparing positions makes a failure print two numbers and the secret's index, where a
    // comparison of strings would print the secret itself.
    EXPECT_EQ(text.find(secrets[i]), std::string_view::npos)
        << "secret #" << i << " of " << secrets.size() << " reached " << what;
  }
}

namespace {

// A service manager's notification socket, as systemd gives one in NOTIFY_SOCKET: the server
// sends "READY=1" only once its listening sockets are all bound, which a socket seen in
// /proc/net/udp does not prove (Listen() binds a probe first).
class NotifySocket {
 public:
  // The socket is bound here, before the server is started, so that its notice has somewhere to
  // go. The path must be shorter than sun_path to leave room for the terminating zero, which the
  // zeroed struct supplies.
  explicit NotifySocket(std::string path)
      : path_(std::move(path)), fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    EXPECT_LT(path_.size(), sizeof a.sun_path);
    path_.copy(a.sun_path, sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  const std::string& Path() const { return path_; }
  // Whether "READY=1" came within `limit`.
  bool Ready(std::chrono::milliseconds limit) {
    // One datagram is read per round, and other notices are passed over. `limit` applies to each
    // poll, so it starts anew after a notice that is not "READY=1".
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      char notice[4096];
      const ssize_t n = ::recv(fd_, notice, sizeof notice, 0);
      if (n > 0 && std::string_view(notice, n).find("READY=1") != std::string_view::npos) {
        return true;
      }
    }
    return false;
  }

 private:
  std::string path_;
  int fd_;
};

}  // namespace

// Each attempt picks ports, writes the file, starts the process and polls for readiness for up to
// 30 s. It leaves by returning with child_ running, or by throwing with the redacted stderr of all
// attempts.
QuorvaneServer::QuorvaneServer(ServerConfig config, std::vector<std::string> more_secrets,
                               std::map<std::string, std::optional<std::string>> env)
    : secrets_(KnownSecrets(config)) {
  secrets_.insert(secrets_.end(), more_secrets.begin(), more_secrets.end());
  // Only a port chosen here can be swapped for another. With fixed addresses a second attempt
  // would meet the same conflict, so there is none.
  const bool choose_port = config.listen.find("{port}") != std::string::npos ||
                           config.radsec_listen.find("{radsec_port}") != std::string::npos;
  std::string failures;
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = FreePort(true);
    // A fresh copy for each attempt: `config` keeps its placeholders, which the next attempt needs
    // to fill in new ports.
    ServerConfig file = config;
    file.listen = Replaced(config.listen, "{port}", std::to_string(port_));
    if (config.radsec_listen.find("{radsec_port}") != std::string::npos) {
      radsec_port_ = FreePort(false);
      file.radsec_listen =
          Replaced(config.radsec_listen, "{radsec_port}", std::to_string(radsec_port_));
    }
    listen_ = file.listen;
    config_path_ = dir_.Write("quorvane.gcfg", ConfigText(file));
    ProcessOptions options;
    options.args = {"-c", config_path_};
    options.env = env;
    // Set after `env` is copied, so that a value given there is overridden and the variable is
    // unset for the process.
    options.env["RADIUS_SERVER_CONFIG_PATH"] = std::nullopt;
    options.cwd = dir_.Path();
    if (config.open_files != 0) options.open_files = config.open_files;
    if (config.cpus != 0) options.cpus = config.cpus;
    std::optional<NotifySocket> notify;
    // A caller that names NOTIFY_SOCKET in `env`, even to unset it, takes over the notification.
    // Readiness is then judged by whether the process holds a UDP socket on port_.
    if (!env.contains("NOTIFY_SOCKET")) {
      // The attempt number keeps the paths apart: closing a Unix socket leaves its file behind,
      // and binding to an existing path fails.
      notify.emplace(fmt::format("{}/notify-{}", dir_.Path(), attempt));
      options.env["NOTIFY_SOCKET"] = notify->Path();
    }
    child_ = std::make_unique<Child>(
        config.program.empty() ? std::string(QUORVANE_BINARY) : config.program, options);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      // Ready itself waits up to 5 ms and so paces the loop; the check through /proc returns at
      // once and needs the sleep below.
      const bool ready = notify ? notify->Ready(std::chrono::milliseconds(5))
                                : HoldsSocket(child_->Pid(), UdpSocketInodes(port_));
      if (ready) {
        // The start-up lines are logged before the socket is bound but written a moment
        // later; a test reads them right away.
        child_->WaitFor("Starting server on " + listen_ + "\n",
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()));
        return;
      }
      ended = child_->Wait(std::chrono::milliseconds(0)).has_value();
      if (!ended && !notify) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Read before child_ is reset, since Err() goes through it. It is already redacted, so the
    // exception's text can be printed.
    const std::string err = Err();
    failures += err;
    // A process still running at the deadline does not count, whatever it logged; only one that
    // ended over an address in use leads to another attempt.
    const bool port_taken = ended && err.find("Address already in use") != std::string::npos;
    child_.reset();
    if (!choose_port || !port_taken) break;
  }
  throw std::runtime_error("the server did not start listening:\n" + failures);
}

QuorvaneServer::~QuorvaneServer() {
  if (!child_) return;
  // The process has to be gone before its outputs are read, or a line written after the check
  // would escape it.
  child_->Kill(SIGKILL);
  child_->Wait(std::chrono::seconds(10));
  ExpectNoSecret("the server's standard output", child_->Out(), secrets_);
  ExpectNoSecret("the server's standard error", child_->Err(), secrets_);
}

namespace {

// How many whole lines of `text` after `from` hold `message` right after their request prefix.
std::size_t CountMessages(const std::string& text, std::size_t from, std::string_view message) {
  std::size_t count = 0;
  for (std::size_t start = from; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;
    const std::string_view line = std::string_view(text).substr(start, end - start);
    const std::size_t close = line.find(']');
    if (close != std::string_view::npos && line.substr(close + 1).starts_with(message)) ++count;
    start = end + 1;
  }
  return count;
}

}  // namespace

std::vector<RequestLine> QuorvaneServer::NewRequestLines(std::size_t count,
                                                         std::string_view message) {
  std::string out = child_->Out();
  if (CountMessages(out, out_read_, message) < count) {
    // The output is a file that grows: read it again (as Child::WaitFor does) until the lines
    // are there. The wait ends after 30 s, and the caller's comparison tells what is missing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (CountMessages(out, out_read_, message) < count &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      out = child_->Out();
    }
  }
  // Only whole lines are taken. A line still being written stays behind out_read_ and is returned
  // in full by a later call.
  const std::size_t end = out.rfind('\n');
  if (end == std::string::npos || end + 1 <= out_read_) return {};
  // Cut first and redact afterwards: out_read_ counts bytes of the raw output, and redaction
  // changes lengths.
  const std::string text = Redact(out.substr(out_read_, end + 1 - out_read_), secrets_);
  out_read_ = end + 1;
  std::vector<RequestLine> lines;
  for (const std::string& line : StripStamps(text)) {
    constexpr std::string_view kOpen = " [Request-";
    const std::size_t close = line.find(']');
    // For " [Request-12]text" the opening is 10 characters and ']' stands at 12, so the 2
    // characters "12" are cut out. A line without this form gives an empty view and is reported
    // below.
    const std::string_view digits =
        close == std::string::npos || !line.starts_with(kOpen)
            ? std::string_view()
            : std::string_view(line).substr(kOpen.size(), close - kOpen.size());
    // A number may be negative. Requiring more characters than the sign rejects both an empty
    // number and a lone "-", on which stoll would throw.
    const std::size_t sign = digits.starts_with('-') ? 1 : 0;
    if (digits.size() <= sign || digits.find_first_not_of("0123456789", sign) != digits.npos) {
      ADD_FAILURE() << "not a request-log line: " << line;
      continue;
    }
    lines.push_back({std::stoll(std::string(digits)), line.substr(close + 1)});
  }
  return lines;
}

std::vector<std::string> Messages(const std::vector<RequestLine>& lines) {
  std::vector<std::string> messages;
  for (const RequestLine& line : lines) messages.push_back(line.message);
  return messages;
}

}  // namespace quorvane::testing
