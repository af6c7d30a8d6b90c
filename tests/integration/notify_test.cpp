// The readiness notice to a service manager: with NOTIFY_SOCKET set, the binary sends
// "READY=1" once its RADIUS socket is bound, never when start-up fails, and goes on serving
// when the notice cannot be delivered.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/capture.h"
#include "support/process.h"
#include "support/quorvane_server.h"
#include "support/radius_client.h"
#include "support/slapd.h"
#include "support/slapd_suite.h"

namespace quorvane::testing {
namespace {

constexpr std::string_view kSecret = "notify-fake-radius-secret";

// The service manager's end: a datagram socket bound to a path.
class NotifyListener {
 public:
  explicit NotifyListener(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifyListener() { ::close(fd_); }
  bool Bound() const { return bound_; }
  const std::string& Path() const { return path_; }

  // The next notice, waiting while `child` runs; nullopt when it ends without one.
  std::optional<std::string> Next(Child& child) const {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) return Queued();
      if (child.Wait(std::chrono::milliseconds(0))) return Queued();
    }
  }
  // A notice already queued, if any.
  std::optional<std::string> Queued() const {
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// Whether binding 127.0.0.1:`port` for UDP fails because someone holds it.
bool UdpPortHeld(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool held = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                    errno == EADDRINUSE;
  ::close(fd);
  return held;
}

class NotifyTest : public SlapdSuite {
 protected:
  // Options that run the binary on a configuration listening on `port`, telling `notify`.
  ProcessOptions Options(int port, const std::string& notify) {
    ServerConfig config;
    config.listen = fmt::format("127.0.0.1:{}", port);
    config.secret = kSecret;
    config.addr = slapd_->LdapUrl();
    config.user_dn = kUserDnTemplate;
    secrets_ = KnownSecrets(config);
    ProcessOptions options;
    options.args = {"-c", dir_.Write("quorvane.gcfg", ConfigText(config))};
    options.env["RADIUS_SERVER_CONFIG_PATH"] = std::nullopt;
    options.env["NOTIFY_SOCKET"] = notify;
    options.cwd = dir_.Path();
    return options;
  }

  // Whether the server on `port` answers ann's right password with Access-Accept.
  static void ExpectAccept(int port) {
    RadiusClient client(port);
    const std::string request = EncodeRequest(
        {.identifier = 3, .user_name = "ann", .user_password = "ann-password"}, kSecret);
    client.Send(request);
    const auto reply = client.Receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(CheckReply(*reply, request, kSecret), "");
    EXPECT_EQ(reply->at(0), 2);
  }

  // Starts the binary on a free port, telling `notify`, and returns it once `serving` saw it
  // serve (or saw it end). A port that another process took meanwhile is replaced: the
  // server then ends with "Address already in use".
  std::unique_ptr<Child> Start(const std::string& notify,
                               const std::function<bool(Child&)>& serving) {
    std::unique_ptr<Child> server;
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = FreePort(true);
      server = std::make_unique<Child>(QUORVANE_BINARY, Options(port_, notify));
      if (serving(*server)) break;
      if (server->Err().find("Address already in use") == std::string::npos) break;
    }
    return server;
  }

  void Stop(Child& server) {
    server.Kill(SIGKILL);
    server.Wait(std::chrono::seconds(10));
    ExpectNoSecret("standard error", server.Err(), secrets_);
  }

  TempDir dir_;
  std::vector<std::string> secrets_;
  int port_ = 0;
};


TEST_F(NotifyTest, ReadyArrivesOnceTheSocketIsBound) {
  NotifyListener notify(dir_.Path() + "/notify");
  ASSERT_TRUE(notify.Bound());
  std::optional<std::string> notice;
  auto server = Start(notify.Path(), [&](Child& child) {
    notice = notify.Next(child);
    return notice.has_value();
  });

  EXPECT_EQ(notice, "READY=1") << Redact(server->Err(), secrets_);
  EXPECT_TRUE(UdpPortHeld(port_));
  ExpectAccept(port_);
  EXPECT_EQ(notify.Queued(), std::nullopt);  // one notice while serving
  // Logged before the socket was bound, the line is written a moment later.
  ASSERT_TRUE(server->WaitFor(fmt::format("Starting server on 127.0.0.1:{}\n", port_)));
  const std::vector<std::string> err = StripStamps(Redact(server->Err(), secrets_));
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), fmt::format("Starting server on 127.0.0.1:{}", port_));
  Stop(*server);
}

TEST_F(NotifyTest, NoReadinessWhenTheSocketCannotBeBound) {
  NotifyListener notify(dir_.Path() + "/notify");
  ASSERT_TRUE(notify.Bound());
  RadiusClient holder(1);  // holds the port the server is told to listen on
  const ProcessResult r = RunQuorvane(Options(holder.LocalPort(), notify.Path()));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("Address already in use"), std::string::npos) << Redact(r.err, secrets_);
  EXPECT_EQ(notify.Queued(), std::nullopt);
}

TEST_F(NotifyTest, UndeliveredNoticeIsLoggedAndServingGoesOn) {
  const std::string nobody = dir_.Path() + "/nobody-listens";
  const std::string line = "notify " + nobody + ": sendto: No such file or directory";
  auto server = Start(nobody, [&](Child& child) { return child.WaitFor(line); });

  ASSERT_NE(server->Err().find(line), std::string::npos) << Redact(server->Err(), secrets_);
  ExpectAccept(port_);
  const std::vector<std::string> err = StripStamps(Redact(server->Err(), secrets_));
  ASSERT_GE(err.size(), 2u);
  EXPECT_EQ(err[err.size() - 2], fmt::format("Starting server on 127.0.0.1:{}", port_));
  EXPECT_EQ(err.back(), line);
  Stop(*server);
}

}  // namespace
}  // namespace quorvane::testing
