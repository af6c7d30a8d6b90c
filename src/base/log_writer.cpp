#include "base/log_writer.h"

#include <poll.h>
#include <sys/stat.h>

#include <climits>

#include <fmt/format.h>

#include "base/log.h"

namespace quorvane {
namespace {

enum Writing : int { kNobody = 0, kLoggingThread = 1, kWriterThread = 2 };

// How often a logging thread retries while another one writes directly; past that it queues.
constexpr int kDirectTries = 64;

constexpr std::size_t kProcessCapacity = 65536;

std::size_t PowerOfTwoAtLeast(std::size_t n) {
  std::size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

// Whether one write of `size` bytes to `fd` returns without waiting for a reader: a regular
// file always; a pipe, terminal or socket when poll() says it is writable (or in error, so that
// the write fails at once) and the line fits the space a pipe then guarantees.
bool WritesWithoutWaiting(int fd, std::size_t size) {
  if (size > PIPE_BUF) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  }
  pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
  return ::poll(&p, 1, 0) == 1;
}

std::string DropNotice(int fd, std::uint64_t lines) {
  const std::string where = fd == 1   ? std::string("standard output")
                            : fd == 2 ? std::string("standard error")
                                      : fmt::format("descriptor {}", fd);
  return fmt::format("{}Dropped {} log line{}: {} was not being read\n", Stamp(), lines,
                     lines == 1 ? "" : "s", where);
}

}  // namespace

LogWriter::LogWriter(std::size_t capacity)
    : mask_(PowerOfTwoAtLeast(capacity < 2 ? 2 : capacity) - 1),
      slots_(std::make_unique<Slot[]>(mask_ + 1)) {
  for (std::size_t i = 0; i <= mask_; ++i) slots_[i].sequence.store(i, std::memory_order_relaxed);
  thread_ = std::thread([this] { Run(); });
}

LogWriter::~LogWriter() {
  stop_.store(true, std::memory_order_release);
  WakeWriter();
  thread_.join();
}

namespace {
std::atomic<LogWriter*> process_writer{nullptr};
}  // namespace

LogWriter& LogWriter::Process() {
  // Never destroyed: a thread that logs while the process exits must still find it.
  static LogWriter* const writer = [] {
    auto* w = new LogWriter(kProcessCapacity);
    process_writer.store(w, std::memory_order_release);
    return w;
  }();
  return *writer;
}

bool LogWriter::FlushProcess(std::chrono::milliseconds limit) {
  LogWriter* writer = process_writer.load(std::memory_order_acquire);
  return writer == nullptr || writer->Flush(limit);
}

void LogWriter::Write(int fd, std::string line) {
  if (TryWriteDirectly(fd, line)) return;
  if (!TryEnqueue(fd, line)) CountDrop(fd);
  WakeWriter();
}

bool LogWriter::TryWriteDirectly(int fd, const std::string& line) {
  for (int tries = 0;; ++tries) {
    int expected = kNobody;
    if (writing_.compare_exchange_weak(expected, kLoggingThread, std::memory_order_acquire)) break;
    // The writer thread may be stuck on a reader that does not read: never wait for it.
    if (expected == kWriterThread || tries == kDirectTries) return false;
    std::this_thread::yield();  // another logging thread, in one write that does not wait
  }
  // Only with nothing queued, so that this line cannot overtake an earlier one of this thread.
  // While this thread holds `writing_` the writer thread neither takes nor writes a line.
  const bool direct =
      tail_.load(std::memory_order_acquire) == written_.load(std::memory_order_acquire) &&
      WritesWithoutWaiting(fd, line.size());
  if (direct) WriteAll(fd, line);
  writing_.store(kNobody, std::memory_order_release);
  return direct;
}

// The bounded multi-producer ring of Dmitry Vyukov: a slot whose sequence equals the ticket is
// free for that ticket; publishing sets it to ticket + 1, and the writer frees it for the
// ticket one lap later.
bool LogWriter::TryEnqueue(int fd, std::string& line) {
  std::uint64_t ticket = tail_.load(std::memory_order_relaxed);
  Slot* slot;
  for (;;) {
    slot = &slots_[ticket & mask_];
    const std::uint64_t sequence = slot->sequence.load(std::memory_order_acquire);
    if (sequence == ticket) {
      if (tail_.compare_exchange_weak(ticket, ticket + 1, std::memory_order_relaxed)) break;
    } else if (sequence < ticket) {
      return false;  // a lap behind: the ring is full
    } else {
      ticket = tail_.load(std::memory_order_relaxed);
    }
  }
  slot->fd = fd;
  slot->line = std::move(line);
  slot->sequence.store(ticket + 1, std::memory_order_release);
  return true;
}

void LogWriter::CountDrop(int fd) {
  for (DropCount& d : drops_) {
    int owner = d.fd.load(std::memory_order_acquire);
    if (owner == -1 && d.fd.compare_exchange_strong(owner, fd, std::memory_order_acq_rel)) {
      owner = fd;
    }
    if (owner == fd) {
      d.lines.fetch_add(1, std::memory_order_relaxed);
      undrained_drops_.fetch_add(1, std::memory_order_release);
      return;
    }
  }
}

// A syscall only when the writer thread sleeps; while it works it finds the line by itself.
void LogWriter::WakeWriter() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_relaxed) != 0 && sleeping_.exchange(0) != 0) {
    sleeping_.notify_one();
  }
}

bool LogWriter::HasWork() const {
  return slots_[head_ & mask_].sequence.load(std::memory_order_acquire) == head_ + 1 ||
         undrained_drops_.load(std::memory_order_acquire) != 0;
}

void LogWriter::Run() {
  for (;;) {
    if (HasWork()) {
      int expected = kNobody;
      while (!writing_.compare_exchange_weak(expected, kWriterThread, std::memory_order_acquire)) {
        expected = kNobody;
        std::this_thread::yield();  // a logging thread is in one write that does not wait
      }
      Drain();
      WriteDropNotices();
      writing_.store(kNobody, std::memory_order_release);
      continue;
    }
    if (stop_.load(std::memory_order_acquire)) return;
    sleeping_.store(1, std::memory_order_relaxed);
    // Pairs with the fence in WakeWriter: either the producer sees this thread asleep, or this
    // thread sees the producer's line.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (HasWork() || stop_.load(std::memory_order_acquire)) {
      sleeping_.store(0, std::memory_order_relaxed);
      continue;
    }
    sleeping_.wait(1);
  }
}

void LogWriter::Drain() {
  for (;;) {
    Slot& slot = slots_[head_ & mask_];
    if (slot.sequence.load(std::memory_order_acquire) != head_ + 1) return;
    const int fd = slot.fd;
    const std::string line = std::move(slot.line);
    slot.sequence.store(head_ + mask_ + 1, std::memory_order_release);
    ++head_;
    WriteAll(fd, line);
    written_.store(head_, std::memory_order_seq_cst);
    if (flush_waiters_.load(std::memory_order_seq_cst) != 0) {
      std::lock_guard lock(flush_mutex_);
      flushed_.notify_all();
    }
  }
}

void LogWriter::WriteDropNotices() {
  if (undrained_drops_.exchange(0, std::memory_order_acq_rel) == 0) return;
  for (DropCount& d : drops_) {
    const int fd = d.fd.load(std::memory_order_acquire);
    if (fd == -1) break;
    if (const std::uint64_t lines = d.lines.exchange(0, std::memory_order_relaxed); lines != 0) {
      WriteAll(fd, DropNotice(fd, lines));
    }
  }
}

bool LogWriter::Flush(std::chrono::milliseconds limit) {
  const std::uint64_t target = tail_.load(std::memory_order_seq_cst);
  const auto done = [&] { return written_.load(std::memory_order_seq_cst) >= target; };
  if (done()) return true;
  flush_waiters_.fetch_add(1, std::memory_order_seq_cst);
  bool all;
  {
    std::unique_lock lock(flush_mutex_);
    all = flushed_.wait_for(lock, limit, done);
  }
  flush_waiters_.fetch_sub(1, std::memory_order_seq_cst);
  return all;
}

}  // namespace quorvane
