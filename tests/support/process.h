// Running programs from tests: the server binary or a peer (slapd, radclient), with its
// standard streams captured. Every child is killed and reaped by its owner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing {

struct ProcessOptions {
  std::vector<std::string> args;                          // after the program's name
  std::map<std::string, std::optional<std::string>> env;  // set, or unset with nullopt
  std::string cwd;                                        // empty: the test's own
  std::string stdin_data;
  std::optional<unsigned long> open_files;  // RLIMIT_NOFILE, soft and hard, of the child alone
  std::optional<unsigned long> address_space;  // RLIMIT_AS in bytes, soft and hard, likewise
  std::optional<int> cpus;  // runs the child on the first this many CPUs the test may use
};

struct ProcessResult {
  int exit_status = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs `program` to its end (killed after `limit`) and returns what it wrote.
ProcessResult RunProgram(const std::string& program, const ProcessOptions& options,
                         std::chrono::seconds limit = std::chrono::seconds(60));

// Runs the server binary under test.
ProcessResult RunQuorvane(const ProcessOptions& options,
                          std::chrono::seconds limit = std::chrono::seconds(60));

// A program left running while the test talks to it; its output goes to files in a temporary
// directory. The destructor kills it (SIGKILL) and reaps it.
class Child {
 public:
  Child(const std::string& program, const ProcessOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  std::string Out() const;
  std::string Err() const;
  // Waits until `text` shows in stdout or stderr (true) or the child ends or `limit` passes.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits for the child's end; returns its result (with the output read so far).
  std::optional<ProcessResult> Wait(std::chrono::milliseconds limit);
  void Kill(int sig);

 private:
  pid_t pid_ = -1;
  std::string dir_;
  bool reaped_ = false;
  int status_ = 0;
};

// A fresh temporary directory, removed with its contents when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const;  // its path

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
// A UDP or TCP port on 127.0.0.1 that was free a moment ago.
int FreePort(bool udp);

// What a running process holds, from /proc/<pid>: open descriptors, threads and resident
// memory.
struct ProcessFigures {
  int descriptors = 0;
  int threads = 0;
  long rss_kib = 0;
};
ProcessFigures FiguresOf(pid_t pid);

// The descriptors of `pid` that are TCP sockets connected to 127.0.0.1:`port`, in any state or
// in `state` as the kernel's table writes it ("01" established, "08" close-wait), from
// /proc/<pid>/fd and the kernel's TCP table (/proc/<pid>/net/tcp). A socket the process has
// closed is not among them, whatever the kernel still does with the connection.
int TcpConnectionsTo(pid_t pid, int port, std::string_view state = "");

// The CPUs the test may run on (sched_getaffinity), which a child inherits.
int CpusOfTest();

// A TCP port on 127.0.0.1 that refuses every connection while the object lives: it holds a
// socket bound to the port that never listens, so no other program can take the port.
class ClosedTcpPort {
 public:
  ClosedTcpPort();
  ~ClosedTcpPort();
  ClosedTcpPort(const ClosedTcpPort&) = delete;
  ClosedTcpPort& operator=(const ClosedTcpPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace quorvane::testing
