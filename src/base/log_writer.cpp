#include "base/log_writer.h"

#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"

namespace quorvane {
namespace {

constexpr std::size_t kProcessCapacity = 65536;

// At most this much goes into one write(2); a longer line goes alone.
constexpr std::size_t kBatchBytes = 64 * 1024;

// After a drain the writer naps this long, so that the lines logged meanwhile go out together
// and no logging thread has to wake it. Each wake-up of the writer costs the process tens of
// microseconds on a busy machine, whatever it then writes, so the nap bounds that cost (about
// 250 wake-ups a second under load) and a line reaches the reader within a few milliseconds;
// Flush() and the destructor cut a nap short. After kIdleNaps naps (50 ms) that found nothing
// the writer sleeps until a logging thread wakes it, so that an idle process costs nothing.
constexpr long kNapNanoseconds = 4'000'000;
constexpr int kIdleNaps = 50'000'000 / kNapNanoseconds;

// How long a flush may wait for its turn to write: for another thread's write, which does not
// wait for the reader but may be preempted on a busy machine, or for the writer thread to write
// lines that this thread queued before to a reader that is taking them. Longer than a busy
// scheduler keeps a runnable thread off its CPU, so that a reply follows its lines; a reader
// that does not take them (a full pipe) ends the wait at once.
constexpr auto kTurnLimit = std::chrono::milliseconds(100);
constexpr long kTurnSliceNanoseconds = 1'000'000;

// States of LogWriter::sleeping_.
enum : int { kAwake = 0, kAsleep = 1, kNapping = 2 };

// States of LogWriter::writing_.
enum : int { kNobody = 0, kGatheringThread = 1, kWriterThread = 2 };

// The lines a thread has gathered, per descriptor in the order logged, and for which writer.
struct Gathering {
  struct Batch {
    int fd;
    std::string text;  // whole lines
  };
  LogWriter* writer = nullptr;
  std::function<void()> schedule;
  std::vector<Batch> batches;
  std::size_t bytes = 0;
  bool scheduled = false;
  // The writer's tail just after the last line this thread queued: its later lines may go out
  // directly once the writer thread has written that far.
  std::uint64_t queued_until = 0;
  // How far the writer thread had written when this thread last gave up waiting for it: while
  // it has written no further (stuck on a reader that stalled, say), a flush does not wait
  // for it again.
  std::optional<std::uint64_t> writer_stuck_at;
};
thread_local Gathering gathering;

// Whether one write to `fd` of at most PIPE_BUF bytes, the space a pipe then guarantees (which
// also keeps the text from being split), returns without waiting for a reader: when poll() says
// it is writable, or in error, so that the write fails at once.
bool WritesWithoutWaiting(int fd) {
  pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
  return ::poll(&p, 1, 0) == 1;
}

std::size_t PowerOfTwoAtLeast(std::size_t n) {
  std::size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

// Waits while `word` holds `value`, at most `limit` (none: no limit). Returns early when the
// value changes or FutexWake is called; a signal only shortens the wait.
void FutexWait(std::atomic<int>& word, int value, const timespec* limit) {
  static_assert(sizeof(std::atomic<int>) == sizeof(int));
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, value, limit, nullptr, 0);
}

void FutexWake(std::atomic<int>& word, int waiters = 1) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, waiters, nullptr, nullptr,
            0);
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
  batch_.reserve(kBatchBytes);
  thread_ = std::thread([this] { FatalOnThrow("the log writer", [this] { Run(); }); });
  // Named, so that a profile or top shows what the process spends on its logs.
  ::pthread_setname_np(thread_.native_handle(), "quorvane-log");
}

LogWriter::~LogWriter() {
  stop_.store(true, std::memory_order_seq_cst);
  InterruptNap();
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
  Gathering& g = gathering;
  if (g.writer != this) {
    std::uint64_t ticket;
    if (!TryEnqueue(fd, line, ticket)) CountDrop(fd);
    WakeWriter();
    return;
  }
  // A gathering that would no longer go out in one write that cannot wait goes now.
  if (g.bytes + line.size() > PIPE_BUF) FlushGathered();
  g.bytes += line.size();
  if (!g.batches.empty() && g.batches.back().fd == fd) {
    g.batches.back().text += line;
  } else {
    g.batches.push_back({fd, std::move(line)});
  }
  if (!g.scheduled) {
    g.scheduled = true;
    g.schedule();
  }
}

void LogWriter::GatherOnThisThread(std::function<void()> schedule) {
  StopGathering();
  gathering.writer = this;
  gathering.schedule = std::move(schedule);
  // Lines this thread queued before it gathered may still wait in the queue.
  gathering.queued_until = tail_.load(std::memory_order_seq_cst);
}

void LogWriter::StopGathering() {
  FlushGathered();
  gathering.writer = nullptr;
  gathering.schedule = nullptr;
}

void LogWriter::FlushGathered() {
  Gathering& g = gathering;
  if (g.writer != this) return;
  g.scheduled = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;  // set at the first wait
  for (const Gathering::Batch& batch : g.batches) Deliver(batch.fd, batch.text, deadline);
  g.batches.clear();
  g.bytes = 0;
}

// Writes `text` (whole lines of the calling gathering thread) once it is this thread's turn
// (AwaitTurn). A text that no write can take without waiting goes through the queue, and the
// thread then waits for the writer thread to write it; lines that are not written when this
// returns are counted.
void LogWriter::Deliver(int fd, const std::string& text,
                        std::optional<std::chrono::steady_clock::time_point>& deadline) {
  Gathering& g = gathering;
  if (text.size() <= PIPE_BUF && AwaitTurn(fd, g.queued_until, deadline)) {
    WriteAll(fd, text);
    ReleaseWriting();
    return;
  }
  // Line by line, so that the queue's bound stays one of lines.
  std::uint64_t lines = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(start, end - start);
    std::uint64_t ticket = 0;
    if (TryEnqueue(fd, line, ticket)) {
      g.queued_until = ticket + 1;
      ++lines;
    } else {
      CountDrop(fd);
    }
    start = end;
  }
  WakeWriter();
  if (lines == 0) return;
  // A line too long for one write that cannot wait goes out from the writer thread; this
  // thread waits for it as for its own queued lines.
  if (text.size() > PIPE_BUF) {
    if (AwaitTurn(fd, g.queued_until, deadline)) ReleaseWriting();
    if (written_.load(std::memory_order_acquire) >= g.queued_until) return;
  }
  late_lines_.fetch_add(lines, std::memory_order_relaxed);
}

// Takes `writing_` for the calling gathering thread once the lines it queued before (up to
// `queued_until`) are written and no other thread writes, and `fd` takes a write without
// waiting: true, and the caller writes and then calls ReleaseWriting(). False, holding
// nothing, when `fd` does not take a write without waiting (its reader has stalled) or the wait
// passes `deadline`. The common case, nobody writing and nothing of ours queued, makes one
// compare-exchange and one poll().
bool LogWriter::AwaitTurn(int fd, std::uint64_t queued_until,
                          std::optional<std::chrono::steady_clock::time_point>& deadline) {
  int expected = kNobody;
  if (written_.load(std::memory_order_acquire) >= queued_until &&
      writing_.compare_exchange_strong(expected, kGatheringThread, std::memory_order_acquire)) {
    if (WritesWithoutWaiting(fd)) return true;
    ReleaseWriting();
    return false;
  }
  Gathering& g = gathering;
  const auto waits_for_writer = [&] {
    return writing_.load(std::memory_order_seq_cst) == kWriterThread ||
           written_.load(std::memory_order_seq_cst) < queued_until;
  };
  if (g.writer_stuck_at && *g.writer_stuck_at == written_.load(std::memory_order_seq_cst) &&
      waits_for_writer()) {
    return false;
  }
  if (!deadline) deadline = std::chrono::steady_clock::now() + kTurnLimit;
  // Registered before the conditions are read again: ReleaseWriting() either sees this thread
  // waiting and moves `turns_`, or this thread sees what it released.
  turn_waiters_.fetch_add(1, std::memory_order_seq_cst);
  const bool behind_writer = written_.load(std::memory_order_seq_cst) < queued_until;
  if (behind_writer) {
    // The writer thread must not nap while it has our lines.
    flush_waiters_.fetch_add(1, std::memory_order_seq_cst);
    InterruptNap();
  }
  bool taken = false;
  for (;;) {
    const int turns = turns_.load(std::memory_order_seq_cst);
    if (written_.load(std::memory_order_seq_cst) >= queued_until) {
      expected = kNobody;
      if (writing_.compare_exchange_strong(expected, kGatheringThread, std::memory_order_seq_cst)) {
        taken = WritesWithoutWaiting(fd);
        if (!taken) ReleaseWriting();
        break;
      }
    }
    if (!WritesWithoutWaiting(fd)) break;
    if (std::chrono::steady_clock::now() >= *deadline) {
      if (waits_for_writer()) g.writer_stuck_at = written_.load(std::memory_order_seq_cst);
      break;
    }
    const timespec slice{.tv_sec = 0, .tv_nsec = kTurnSliceNanoseconds};
    FutexWait(turns_, turns, &slice);
  }
  if (behind_writer) flush_waiters_.fetch_sub(1, std::memory_order_seq_cst);
  turn_waiters_.fetch_sub(1, std::memory_order_seq_cst);
  if (taken) g.writer_stuck_at.reset();
  return taken;
}

void LogWriter::ReleaseWriting() {
  writing_.store(kNobody, std::memory_order_seq_cst);
  if (turn_waiters_.load(std::memory_order_seq_cst) != 0) {
    turns_.fetch_add(1, std::memory_order_seq_cst);
    FutexWake(turns_, INT_MAX);
  }
}

// The writer thread's turn: it waits for a gathering thread, which holds `writing_` for one
// write that does not wait. The caller writes and then calls ReleaseWriting().
void LogWriter::TakeAsWriter() {
  int expected = kNobody;
  while (!writing_.compare_exchange_weak(expected, kWriterThread, std::memory_order_acquire)) {
    expected = kNobody;
    std::this_thread::yield();
  }
}

// The bounded multi-producer ring of Dmitry Vyukov: a slot whose sequence equals the ticket is
// free for that ticket; publishing sets it to ticket + 1, and the writer frees it for the
// ticket one lap later. One ring for all threads rather than a ring per thread: a thread then
// needs no registration and may end at any time, and the one contended word (the tail) costs
// a logging thread far less than the system call it replaces at the rates a server logs.
// With one consumer taking tickets in order, the lines of one thread keep their order.
bool LogWriter::TryEnqueue(int fd, std::string& line, std::uint64_t& ticket_taken) {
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
  ticket_taken = ticket;
  return true;
}

void LogWriter::CountDrop(int fd) {
  dropped_lines_.fetch_add(1, std::memory_order_relaxed);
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

// A system call only when the writer thread sleeps untimed; while it works or naps it finds
// the line by itself.
void LogWriter::WakeWriter() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  int asleep = kAsleep;
  if (sleeping_.load(std::memory_order_relaxed) == kAsleep &&
      sleeping_.compare_exchange_strong(asleep, kAwake)) {
    FutexWake(sleeping_);
  }
}

// Wakes the writer thread from a nap or a sleep: for the rare caller that waits for it.
void LogWriter::InterruptNap() {
  if (sleeping_.exchange(kAwake) != kAwake) FutexWake(sleeping_);
}

bool LogWriter::HasWork() const {
  return slots_[head_ & mask_].sequence.load(std::memory_order_acquire) == head_ + 1 ||
         undrained_drops_.load(std::memory_order_acquire) != 0;
}

void LogWriter::Run() {
  int idle_naps = 0;
  for (;;) {
    if (HasWork()) {
      Drain();
      WriteDropNotices();
      idle_naps = 0;
    } else if (stop_.load(std::memory_order_acquire)) {
      return;
    } else if (idle_naps == kIdleNaps) {
      sleeping_.store(kAsleep, std::memory_order_relaxed);
      // Pairs with the fence in WakeWriter: either the producer sees this thread asleep, or
      // this thread sees the producer's line.
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (!HasWork() && !stop_.load(std::memory_order_acquire)) {
        FutexWait(sleeping_, kAsleep, nullptr);
      }
      sleeping_.store(kAwake, std::memory_order_relaxed);
      idle_naps = 0;
      continue;
    } else {
      ++idle_naps;
    }
    // No nap while someone waits for the lines (Flush, the destructor): either this thread
    // sees the waiter here, or the waiter sees it napping and cuts the nap short.
    sleeping_.store(kNapping, std::memory_order_seq_cst);
    if (flush_waiters_.load(std::memory_order_seq_cst) == 0 &&
        !stop_.load(std::memory_order_seq_cst)) {
      const timespec nap{.tv_sec = 0, .tv_nsec = kNapNanoseconds};
      FutexWait(sleeping_, kNapping, &nap);
    }
    sleeping_.store(kAwake, std::memory_order_relaxed);
  }
}

// Takes every published line in order. Consecutive lines for one descriptor, up to
// kBatchBytes, go out with one WriteAll, which continues a short write where it stopped: a
// batch holds only whole lines, and no other line of ours comes between them.
void LogWriter::Drain() {
  for (;;) {
    Slot* slot = &slots_[head_ & mask_];
    if (slot->sequence.load(std::memory_order_acquire) != head_ + 1) return;
    const int fd = slot->fd;
    batch_.clear();
    for (;;) {
      const std::string line = std::move(slot->line);
      slot->sequence.store(head_ + mask_ + 1, std::memory_order_release);
      ++head_;
      batch_ += line;
      slot = &slots_[head_ & mask_];
      if (slot->sequence.load(std::memory_order_acquire) != head_ + 1 || slot->fd != fd ||
          batch_.size() + slot->line.size() > kBatchBytes) {
        break;
      }
    }
    TakeAsWriter();
    WriteAll(fd, batch_);
    // Before the release, so that a thread waiting for its turn sees the lines written.
    written_.store(head_, std::memory_order_seq_cst);
    ReleaseWriting();
    TellFlushed();
  }
}

void LogWriter::WriteDropNotices() {
  if (undrained_drops_.exchange(0, std::memory_order_acq_rel) == 0) return;
  for (DropCount& d : drops_) {
    const int fd = d.fd.load(std::memory_order_acquire);
    if (fd == -1) break;
    if (const std::uint64_t lines = d.lines.exchange(0, std::memory_order_relaxed); lines != 0) {
      TakeAsWriter();
      WriteAll(fd, DropNotice(fd, lines));
      ReleaseWriting();
    }
  }
}

void LogWriter::TellFlushed() {
  if (flush_waiters_.load(std::memory_order_seq_cst) != 0) {
    std::lock_guard lock(flush_mutex_);
    flushed_.notify_all();
  }
}

bool LogWriter::Flush(std::chrono::milliseconds limit) {
  FlushGathered();
  const std::uint64_t target = tail_.load(std::memory_order_seq_cst);
  const auto done = [&] { return written_.load(std::memory_order_seq_cst) >= target; };
  if (done()) return true;
  flush_waiters_.fetch_add(1, std::memory_order_seq_cst);
  InterruptNap();
  bool all;
  {
    std::unique_lock lock(flush_mutex_);
    all = flushed_.wait_for(lock, limit, done);
  }
  flush_waiters_.fetch_sub(1, std::memory_order_seq_cst);
  return all;
}

}  // namespace quorvane
