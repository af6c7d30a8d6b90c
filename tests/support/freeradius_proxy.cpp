/*
 * Starts FreeRADIUS on a configuration written to a temporary directory and returns once it is
 * ready. ConfigText turns the caller's config and a port from FreePort into the text of
 * radiusd.conf; the constructor writes it, runs the program as a Child and reads its output to
 * decide between returning, trying another port and throwing. Port(), Pid() and Log() then
 * describe the child of the attempt that succeeded.
 */
#include "support/freeradius_proxy.h"

#include <unistd.h>

#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "support/udp_queue.h"

namespace quorvane::testing {
namespace {

constexpr const char* kProgram = "/usr/sbin/freeradius";

// A FreeRADIUS value: quoted; the tests' secrets and paths hold no quote or backslash.
std::string Value(std::string_view value) {
  // Refused, not escaped: between the double quotes such a character would end the value or change
  // it. The exception leaves the constructor before radiusd.conf is written.
  if (value.find_first_of("\"\\\n") != std::string_view::npos) {
    throw std::invalid_argument("a FreeRADIUS value with a quote, backslash or newline");
  }
  return fmt::format("\"{}\"", value);
}

// Every Access-Request goes to the one home server, whatever its User-Name; the server's
// Status-Server answers revive it once it has been marked dead. The dictionaries are those of
// the package alone, the log goes to standard output, nothing else is loaded.
std::string ConfigText(const FreeRadiusProxyConfig& c, const std::string& dir, int port) {
  // The numbers are positions in the argument list at the end, so an argument added in the middle
  // shifts those after it. Doubled braces come out as single ones.
  return fmt::format(
      "prefix = /usr\n"
      "exec_prefix = /usr\n"
      "sysconfdir = /etc\n"
      "localstatedir = /var\n"
      "sbindir = /usr/sbin\n"
      "logdir = {0}\n"
      "raddbdir = {0}\n"
      "radacctdir = {0}\n"
      "name = freeradius\n"
      "confdir = {0}\n"
      "modconfdir = {0}\n"
      "run_dir = {0}\n"
      "db_dir = {0}\n"
      "libdir = /usr/lib/freeradius\n"
      "pidfile = {0}/freeradius.pid\n"
      "max_request_time = 30\n"
      "cleanup_delay = 2\n"
      "max_requests = 1024\n"
      "hostname_lookups = no\n"
      "security {{\n"
      "  allow_core_dumps = no\n"
      "  reject_delay = 0\n"
      "  status_server = no\n"
      "}}\n"
      "proxy_requests = yes\n"
      "home_server radsec {{\n"
      "  type = auth\n"
      "  ipaddr = 127.0.0.1\n"
      "  port = {1}\n"
      "  proto = tcp\n"
      "  secret = radsec\n"
      "  status_check = status-server\n"
      "  tls {{\n"
      "    private_key_file = {2}\n"
      "    certificate_file = {3}\n"
      "    ca_file = {4}\n"
      "    fragment_size = 8192\n"
      "  }}\n"
      "}}\n"
      "home_server_pool radsec {{\n"
      "  type = fail-over\n"
      "  home_server = radsec\n"
      "}}\n"
      "realm radsec {{\n"
      "  auth_pool = radsec\n"
      "}}\n"
      "client nas {{\n"
      "  ipaddr = 127.0.0.1\n"
      "  secret = {5}\n"
      "  require_message_authenticator = no\n"
      "}}\n"
      "modules {{\n"
      "}}\n"
      "server default {{\n"
      "  listen {{\n"
      "    type = auth\n"
      "    ipaddr = 127.0.0.1\n"
      "    port = {6}\n"
      "  }}\n"
      "  authorize {{\n"
      "    update control {{\n"
      "      Proxy-To-Realm := radsec\n"
      "    }}\n"
      "  }}\n"
      "  authenticate {{\n"
      "  }}\n"
      "}}\n",
      dir, c.target_port, Value(c.tls.key), Value(c.tls.certificate), Value(c.tls.ca),
      Value(c.secret), port);
}

}  // namespace

bool FreeRadiusProxy::Installed() { return ::access(kProgram, X_OK) == 0; }

FreeRadiusProxy::FreeRadiusProxy(FreeRadiusProxyConfig config) {
  dir_.Write("dictionary", "# the dictionaries of /usr/share/freeradius only\n");
  std::string log;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // FreePort has released the port again by the time it returns, so another process can take it
    // before FreeRADIUS binds it; hence the loop.
    port_ = FreePort(true);
    dir_.Write("radiusd.conf", ConfigText(config, dir_.Path(), port_));
    ProcessOptions options;
    // With -f the process stays in the foreground, so the Child's PID is the server's own; -l
    // stdout puts the log where WaitFor looks for the ready line.
    options.args = {"-f", "-l", "stdout", "-d", dir_.Path(), "-n", "radiusd"};
    child_ = std::make_unique<Child>(kProgram, options);
    if (!child_->WaitFor("Ready to process requests")) {
      log = Log();
      // Only a taken port is worth another attempt; another failure would come back with the next
      // port too.
      if (log.find("Address already in use") != std::string::npos) continue;
      break;
    }
    if (UdpSocketsOn(port_).size() == 1) return;
    log = "another socket took the UDP port each time\n" + Log();
  }
  // Kills and reaps the last attempt. The log was copied into a string before, because Log() reads
  // through child_.
  child_.reset();
  throw std::runtime_error("FreeRADIUS did not start:\n" + log);
}

FreeRadiusProxy::~FreeRadiusProxy() = default;

}  // namespace quorvane::testing
