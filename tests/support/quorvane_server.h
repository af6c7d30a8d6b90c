// The server binary as an operator runs it: a configuration file in a temporary directory and
// the process left serving in the background, for tests that talk RADIUS to it. Also the
// checks that keep secrets out of its outputs and out of the tests' printed output.
// Not thread-safe; the process is killed by PID when the object dies.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace quorvane::testing {

// The keys of the configuration file; an empty value leaves its key out.
struct ServerConfig {
  std::string listen = "127.0.0.1:{port}";  // "{port}" stands for a free port chosen at start
  std::string secret;
  std::string clients;                        // Radius.Clients
  bool require_message_authenticator = false;  // Radius.RequireMessageAuthenticator
  std::string max_in_flight;                   // Radius.MaxInFlight
  std::string reject_delay;                    // Radius.RejectDelay
  std::string addr;                            // one URL, or several separated by blanks
  std::string user_dn;
  std::string base_dn;
  std::string user;
  std::string password;
  std::string group_filter;
  std::string max_concurrent;      // Ldap.MaxConcurrent
  std::string connect_timeout;     // Ldap.ConnectTimeOut
  std::string timeout;             // Ldap.TimeOut
  bool reuse_connections = false;  // Ldap.ReuseConnections
  bool duo_enabled = false;
  std::string duo_ikey;
  std::string duo_skey;
  std::string duo_api_host;
  std::string duo_fail_mode;        // Duo.FailMode
  std::string duo_timeout;          // Duo.TimeOut
  bool duo_send_client_ip = false;  // Duo.SendClientIp
  bool duo_append = false;          // Duo.Append
  bool duo_challenge = false;       // Duo.Challenge
  std::string duo_username_attribute;  // Duo.UsernameAttribute
  // Not a key: more of the file, appended as written (client sections, say).
  std::string more_text;
  std::string radsec_listen;           // RadSec.Listen; the section is written when set
                                       // ("{radsec_port}": a free TCP port chosen at start)
  std::string radsec_certificate;      // RadSec.Certificate, a path
  std::string radsec_key;              // RadSec.Key, a path
  std::string radsec_client_ca;        // RadSec.ClientCA, a path
  std::string radsec_client_crl;       // RadSec.ClientCRL, a path
  std::string radsec_clients;          // RadSec.Clients
  std::string radsec_peer_names;       // RadSec.PeerNames
  // Not a key: the process's RLIMIT_NOFILE (soft and hard); 0 leaves the test's own.
  unsigned long open_files = 0;
  // Not a key: the CPUs the process may run on (the first of the test's own); 0: all of them.
  int cpus = 0;
  std::string program;  // the binary to run; empty: the server binary under test
};

// The file's text, every value quoted.
std::string ConfigText(const ServerConfig& config);

// The secrets of `config` (shared secret, service and Duo secret keys) and every password of
// the test directory's people and service account.
std::vector<std::string> KnownSecrets(const ServerConfig& config);

// `text` with every secret replaced by "<secret>", safe to print.
std::string Redact(std::string text, const std::vector<std::string>& secrets);
// Fails the test when `text` (`what` names it) holds a secret; the message names none.
void ExpectNoSecret(std::string_view what, std::string_view text,
                    const std::vector<std::string>& secrets);

// A request-log line: " [Request-N]" and the message after the stamp.
struct RequestLine {
  std::int64_t number;
  std::string message;
};

class QuorvaneServer {
 public:
  // Starts the binary on `config` and returns once the process holds its UDP socket. A port
  // chosen for "{port}" that another process took meanwhile is replaced and start-up tried
  // again. Throws std::runtime_error (stderr with secrets redacted) when it never listens.
  // `env` is set (or, with nullopt, unset) for the process, as in ProcessOptions.
  explicit QuorvaneServer(ServerConfig config, std::vector<std::string> more_secrets = {},
                          std::map<std::string, std::optional<std::string>> env = {});
  // Kills the process, then checks that neither output holds a secret.
  ~QuorvaneServer();
  QuorvaneServer(const QuorvaneServer&) = delete;
  QuorvaneServer& operator=(const QuorvaneServer&) = delete;

  int Port() const { return port_; }
  int RadSecPort() const { return radsec_port_; }  // chosen for "{radsec_port}"; else 0
  pid_t Pid() const { return child_->Pid(); }
  const std::string& Listen() const { return listen_; }  // as written in the file
  const std::string& ConfigPath() const { return config_path_; }
  // The outputs so far with every known secret redacted, so that a failing comparison cannot
  // print one (the destructor checks the raw outputs).
  std::string Out() const { return Redact(child_->Out(), secrets_); }
  std::string Err() const { return Redact(child_->Err(), secrets_); }

  // Waits for the process's end; its result, outputs not redacted (nullopt after `limit`).
  std::optional<ProcessResult> Wait(std::chrono::milliseconds limit) { return child_->Wait(limit); }

  // Waits until `text` shows in either output (true) or the process ends or `limit` passes.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return child_->WaitFor(text, limit);
  }

  // The whole request-log lines written to standard output since the last call (all of them
  // on the first), each checked for a stamp and the request prefix; secrets redacted. The
  // server writes a line a moment after logging it, so this first waits (up to 30 s) until
  // `count` of those lines have a message starting with `message`: by default the one reply
  // line ("Writing Access-Accept to ...") of the request the test just had answered.
  std::vector<RequestLine> NewRequestLines(std::size_t count = 1,
                                           std::string_view message = "Writing ");

 private:
  std::vector<std::string> secrets_;
  TempDir dir_;
  std::string config_path_;
  std::string listen_;
  int port_ = 0;
  int radsec_port_ = 0;
  std::unique_ptr<Child> child_;
  std::size_t out_read_ = 0;
};

// The messages of `lines`, numbers dropped.
std::vector<std::string> Messages(const std::vector<RequestLine>& lines);

}  // namespace quorvane::testing
