/*
 * Checks that NotifyServiceManager sends its text as one datagram to the Unix socket named by
 * NOTIFY_SOCKET, succeeds without sending when the variable is unset or empty, and otherwise
 * returns an error that names the socket and the reason. Listener plays the receiving side and
 * must be bound before the call. The variable belongs to the whole process, so the fixture clears
 * it after each test.
 */
#include "base/service_manager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/process.h"

namespace quorvane {
namespace {

// A datagram socket bound to `name` ("@..." for an abstract one), as a service manager holds.
class Listener {
 public:
  explicit Listener(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    // An abstract name starts with a NUL byte where its written form has '@'. The name must not be
    // empty and must fit in sun_path.
    if (name.front() == '@') address.sun_path[0] = '\0';
    // Counts just the bytes of the name: in an abstract address trailing zeros would be part of
    // the name, and the sender's address would no longer match.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool Bound() const { return bound_; }
  // The datagram already queued, if any: a local datagram is queued before sendto returns.
  std::optional<std::string> Queued() const {
    char buf[256];
    // Without MSG_DONTWAIT an empty queue would block the test; with it recv fails and the result
    // is nullopt.
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class NotifyServiceManagerTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("NOTIFY_SOCKET"); }
};

TEST_F(NotifyServiceManagerTest, SendsOneDatagramToAPathOrAnAbstractName) {
  testing::TempDir dir;
  // Abstract names have no directory to keep them apart, so the process id separates test runs
  // going on at the same time.
  const std::string names[] = {
      dir.Path() + "/notify",
      "@quorvane-notify-test-" + std::to_string(::getpid()),
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Listener listener(name);
    ASSERT_TRUE(listener.Bound());
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    ASSERT_TRUE(NotifyServiceManager("READY=1").has_value());
    ASSERT_TRUE(NotifyServiceManager("STOPPING=1").has_value());
    EXPECT_EQ(listener.Queued(), "READY=1");
    EXPECT_EQ(listener.Queued(), "STOPPING=1");
    // Two sends gave two separate datagrams and nothing more.
    EXPECT_EQ(listener.Queued(), std::nullopt);
  }
}

TEST_F(NotifyServiceManagerTest, UnsetOrEmptyVariableSendsNothing) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(NotifyServiceManager("READY=1").has_value());
  ::setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_TRUE(NotifyServiceManager("READY=1").has_value());
}

TEST_F(NotifyServiceManagerTest, FailsWithTheReason) {
  testing::TempDir dir;
  const std::string missing = dir.Path() + "/nobody-listens";
  // 201 characters, more than sun_path holds (108 on Linux).
  const std::string too_long = "/" + std::string(200, 'x');
  struct Case {
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"relative/notify", "notify relative/notify: not a unix socket path or abstract name"},
      {too_long, "notify " + too_long + ": socket name too long"},
      {missing, "notify " + missing + ": sendto: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("NOTIFY_SOCKET", c.name.c_str(), 1);
    auto sent = NotifyServiceManager("READY=1");
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace quorvane
