#include "support/slapd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>

namespace quorvane::testing {
namespace {

// KEY='value' lines, as the script writes them.
std::map<std::string, std::string> ReadEnvFile(const std::string& path) {
  std::map<std::string, std::string> values;
  const std::string text = ReadFile(path);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || line.size() < eq + 3) continue;
    values[line.substr(0, eq)] = line.substr(eq + 2, line.size() - eq - 3);
  }
  return values;
}

// Kills `pid` only while it is still a slapd of `dir`, so that a recycled PID is left alone.
void KillSlapdOf(int pid, const std::string& dir) {
  const std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (cmdline.find("slapd") == std::string::npos || cmdline.find(dir) == std::string::npos) return;
  ::kill(pid, SIGKILL);
}

// A process that kills `pids` when the test process dies without running its destructors (a
// crash, an abort, a sanitizer report), so that no slapd outlives its test. Between fork and
// _exit it calls only async-signal-safe functions: the test process may have threads.
pid_t StartWatchdog(const std::vector<int>& pids) {
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child != 0) return child;
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  ::close_range(3, ~0U, 0);  // hold no pipe of the test's open, or its reader never sees EOF
  if (::getppid() == parent) {
    int signal = 0;
    sigwait(&term, &signal);
  }
  for (int pid : pids) ::kill(pid, SIGKILL);
  _exit(0);
}

}  // namespace

Slapd::Slapd(bool other_host) {
  const std::string script = std::string(QUORVANE_SOURCE_DIR) + "/tests/fixtures/slapd/start-slapd";
  std::string failures;
  // A port found free can be taken by a parallel test before slapd binds it: try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto dir = std::make_unique<TempDir>();
    const int ldap = FreePort(false);
    int ldaps = FreePort(false);
    int other = other_host ? FreePort(false) : 0;
    if (ldaps == ldap || (other_host && (other == ldap || other == ldaps))) continue;
    ProcessOptions options;
    options.args = {dir->Path(), std::to_string(ldap), std::to_string(ldaps)};
    if (other_host) options.args.push_back(std::to_string(other));
    ProcessResult result = RunProgram(script, options, std::chrono::seconds(60));
    if (result.exit_status != 0) {
      failures += result.out + result.err;
      continue;
    }
    auto env = ReadEnvFile(dir->Path() + "/slapd.env");
    ldap_url_ = env["LDAP_URL"];
    ldaps_url_ = env["LDAPS_URL"];
    ldapi_url_ = env["LDAPI_URL"];
    other_url_ = env["OTHER_LDAPS_URL"];
    ca_file_ = env["CA_FILE"];
    ldaps_port_ = ldaps;
    for (const char* key : {"SLAPD_PID", "OTHER_SLAPD_PID"}) {
      if (!env[key].empty()) pids_.push_back(std::stoi(env[key]));
    }
    dir_ = std::move(dir);
    watchdog_ = StartWatchdog(pids_);
    return;
  }
  throw std::runtime_error("tests/fixtures/slapd/start-slapd failed:\n" + failures);
}

Slapd::~Slapd() {
  if (watchdog_ > 0) {
    ::kill(watchdog_, SIGKILL);
    ::waitpid(watchdog_, nullptr, 0);
  }
  for (int pid : pids_) KillSlapdOf(pid, dir_->Path());
}

}  // namespace quorvane::testing
