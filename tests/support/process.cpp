/*
 * Starts programs for tests and looks at what running processes hold. RunProgram and Child both
 * fork, redirect the standard streams and hand over to ExecChild, but RunProgram collects output
 * through pipes until the program ends, while Child sends it to files that can be read again while
 * the program runs. Child's methods share reaped_ and status_: once waitpid has returned the
 * child, its PID may belong to another process and must not be signalled or waited for again. The
 * remaining helpers manage temporary directories and ports and read figures from /proc.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quorvane::testing {
namespace {

// Runs in the forked child, after its standard streams are in place, and never returns. A step
// that fails ends in _exit(127), the status a shell gives for a command it cannot run; _exit skips
// the exit handlers and stdio buffers copied from the test. The environment and directory are set
// before execvp, so a PATH in `env` and a relative program path take effect there.
[[noreturn]] void ExecChild(const std::string& program, const ProcessOptions& o) {
  // A test that dies without its destructors takes the program it started with it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The child gets only its three standard streams. A descriptor of the test's (a fake
  // server's listening socket, say) would otherwise live on in it and keep a port open that
  // the test closed.
  if (::close_range(3, ~0U, 0) != 0) {
    // For a kernel that has no close_range; this covers descriptors up to 1023.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
  }
  for (const auto& [name, value] : o.env) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) _exit(127);
  if (o.open_files) {
    const rlimit limit{*o.open_files, *o.open_files};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
  }
  if (o.address_space) {
    const rlimit limit{*o.address_space, *o.address_space};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
  }
  if (o.cpus) {
    cpu_set_t mine, chosen;
    CPU_ZERO(&chosen);
    if (::sched_getaffinity(0, sizeof mine, &mine) != 0) _exit(127);
    // Takes the lowest CPUs of the inherited set: from {2, 3, 6} with `cpus` 2 it chooses {2, 3}.
    // Asking for more than there are gives them all; asking for 0 leaves the set empty, which
    // sched_setaffinity refuses.
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < *o.cpus; ++cpu) {
      if (CPU_ISSET(cpu, &mine)) {
        CPU_SET(cpu, &chosen);
        ++taken;
      }
    }
    if (::sched_setaffinity(0, sizeof chosen, &chosen) != 0) _exit(127);
  }
  // The pointers refer to the strings in `program` and `o.args`, which stay alive until execvp
  // replaces the process. The list must end with a null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : o.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execvp(program.c_str(), argv.data());
  _exit(127);
}

// Sets only the field that applies, so a killed program keeps exit_status -1 and one that exited
// keeps signal 0.
void FillResult(int status, ProcessResult& r) {
  if (WIFEXITED(status)) {
    r.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
}

}  // namespace

ProcessResult RunProgram(const std::string& program, const ProcessOptions& options,
                         std::chrono::seconds limit) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of programs started elsewhere. The copies that dup2 makes do
  // not carry the flag, so the child's streams survive exec.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe");
  }
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ExecChild(program, options);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Feed stdin from a thread so that a child writing much output cannot deadlock us.
  std::thread feeder([fd = in[1], data = options.stdin_data] {
    std::string_view rest = data;
    ::signal(SIGPIPE, SIG_IGN);
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      // With SIGPIPE ignored, writing to a program that has closed its input fails here and ends
      // the feed instead of killing the test.
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  ProcessResult r;
  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  // Counts the pipes not yet at their end. The loop runs until both are, so output written before
  // a kill is still collected.
  int open = 2;
  bool killed = false;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    // After the kill `left` is zero or negative, and a negative timeout would make poll wait
    // without end; hence the fixed second.
    int n = ::poll(fds, 2, killed ? 1000 : static_cast<int>(std::min<long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      // poll also reports a pipe whose writers have all closed, and read then returns 0. Setting
      // the descriptor to -1 makes poll pass over the entry.
      if (got <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
      }
    }
  }
  feeder.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  FillResult(status, r);
  return r;
}

ProcessResult RunQuorvane(const ProcessOptions& options, std::chrono::seconds limit) {
  return RunProgram(QUORVANE_BINARY, options, limit);
}

Child::Child(const std::string& program, const ProcessOptions& options) {
  // mkdtemp writes the chosen name over the X's, so this must be an array and not a pointer to the
  // literal.
  char tmpl[] = "/tmp/quorvane-child-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  // Set before the fork, so that parent and child agree on the paths of the output files.
  dir_ = tmpl;
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    int o = ::open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(devnull, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ExecChild(program, options);
  }
}

Child::~Child() {
  // A child that WaitFor or Wait has already reaped is left alone. The directory goes last, when
  // nothing writes to it any more.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string Child::Out() const { return ReadFile(dir_ + "/out"); }
std::string Child::Err() const { return ReadFile(dir_ + "/err"); }

bool Child::WaitFor(const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Out().find(text) != std::string::npos || Err().find(text) != std::string::npos) return true;
    // waitpid returns 0 while the child runs. Its status can be collected only once, so it is kept
    // in status_ for a later Wait.
    if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    if (reaped_) {
      // Looks once more, because the child may have written the text and ended between the search
      // above and waitpid.
      return Out().find(text) != std::string::npos || Err().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Checks at least once, so a limit of 0 simply asks whether the child has ended. For a child
// already reaped it returns at once with the stored status, and can be called repeatedly.
std::optional<ProcessResult> Child::Wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!reaped_) {
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ProcessResult r;
  FillResult(status_, r);
  r.out = Out();
  r.err = Err();
  return r;
}

void Child::Kill(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/quorvane-test-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string path = path_ + "/" + name;
  // The temporary stream is closed at the end of the statement, so a program started next can read
  // the whole content.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// A file that cannot be opened reads as empty. Child::Out and Child::Err rely on this until the
// child has created its files, and FiguresOf when the process is gone.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int FreePort(bool udp) {
  int fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  sockaddr_in a{};
  // sin_port stays 0, which lets the kernel choose a free port; getsockname then tells which.
  // After the close nothing reserves it, so a caller must be ready to find it taken.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

ProcessFigures FiguresOf(pid_t pid) {
  ProcessFigures figures;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  // Iterating with an error code ends the loop quietly if the process disappears, leaving the
  // figures found so far, or zeros.
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++figures.descriptors;
  }
  std::istringstream status(ReadFile(proc + "/status"));
  for (std::string line; std::getline(status, line);) {
    // 8 and 6 are the lengths of the labels. The conversion skips the blanks before the number and
    // stops at the unit after it.
    if (line.starts_with("Threads:")) figures.threads = std::stoi(line.substr(8));
    if (line.starts_with("VmRSS:")) figures.rss_kib = std::stol(line.substr(6));
  }
  return figures;
}

int CpusOfTest() {
  cpu_set_t mine;
  if (::sched_getaffinity(0, sizeof mine, &mine) != 0) {
    throw std::runtime_error("sched_getaffinity");
  }
  return CPU_COUNT(&mine);
}

// Joins two listings by inode: the TCP table tells which sockets have the wanted peer, and the
// links in /proc/<pid>/fd tell which of them the process still holds. The table covers the whole
// network namespace, so it alone would also count other processes' sockets.
int TcpConnectionsTo(pid_t pid, int port, std::string_view state) {
  const std::string proc = "/proc/" + std::to_string(pid);
  // "sl local_address rem_address st ... uid timeout inode", addresses as 0100007F:PORT.
  char peer[16];
  std::snprintf(peer, sizeof peer, "0100007F:%04X", static_cast<unsigned>(port));
  // Read in one go: between reads the kernel finds its place in the table again, and entries
  // that came or went meanwhile can shift others out of the listing.
  std::string text;
  if (const int fd = ::open((proc + "/net/tcp").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    std::string chunk(std::size_t{1} << 22, '\0');
    for (ssize_t n; (n = ::read(fd, chunk.data(), chunk.size())) > 0;) text.append(chunk, 0, n);
    ::close(fd);
  }
  std::set<std::string> inodes;
  std::istringstream table(text);
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    // Stored in the form that a socket's descriptor link has, such as "socket:[12345]", so that
    // the targets below can be compared as they are.
    if (remote == peer && (state.empty() || st == state)) inodes.insert("socket:[" + inode + "]");
  }
  int count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // Separate from `ec`, so that a descriptor closed since it was listed is skipped without
    // ending the loop.
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(it->path(), link_ec);
    if (!link_ec && inodes.contains(target.string())) ++count;
  }
  return count;
}

// Binds to port 0 for a free port and keeps the socket open without listen, so the kernel refuses
// connections while the number stays taken.
ClosedTcpPort::ClosedTcpPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd_);
    // The destructor does not run when the constructor throws, so the descriptor has to be closed
    // before this.
    throw std::runtime_error("bind");
  }
  port_ = ntohs(a.sin_port);
}

ClosedTcpPort::~ClosedTcpPort() { ::close(fd_); }

}  // namespace quorvane::testing
