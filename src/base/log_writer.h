// The writer behind every log line: lines go out whole and in order, and a reader that stops
// reading (a stalled pipe, a full terminal) never blocks the thread that logs.
//
// An event loop's thread gathers its lines and writes them itself, with one write(2) for all
// the lines its ready handlers logged, before it next waits and before a reply goes out, so
// that a reply never overtakes its request's lines. It writes when the lines it queued before
// are written, no other thread is writing and the descriptor takes them without waiting; to
// get there it may wait a little (at most 100 ms per flush) for another thread's write or for
// the writer thread to write its earlier lines. A reader that does not take them (a full pipe)
// sends them through the queue at once, and they are counted (LateLines()). Every other line
// goes into a bounded queue (a lock-free ring shared by all threads); a logging thread makes
// no system call for it while the writer thread is awake. The one writer thread drains the
// queue in batches: consecutive lines for one descriptor are joined and written with one
// write(2), a few milliseconds after they were logged. A line that finds the queue full is
// dropped and counted; once the queue has drained, the writer adds one line that says how many
// lines that descriptor lost. Lines of one thread keep their order; lines of different threads
// interleave whole.
//
// All members are safe to call from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quorvane {

class LogWriter {
 public:
  // Queues at most `capacity` lines (rounded up to a power of two).
  explicit LogWriter(std::size_t capacity);
  // Writes what is queued, then stops the writer thread.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Gathers or queues `line`, one whole line, for `fd`; never waits for the reader of `fd`. A
  // write that fails (EPIPE from a reader that has gone, say) loses the line and nothing else.
  void Write(int fd, std::string line);

  // Makes the calling thread gather its lines for this writer from now on. `schedule` is
  // called on the thread when a line arrives and none is gathered; it must make
  // FlushGathered() run on the thread soon, as an event loop does by posting it after the
  // handlers ready now. StopGathering() writes what is gathered and ends it.
  void GatherOnThisThread(std::function<void()> schedule);
  void StopGathering();
  // Writes the lines the calling thread has gathered (see above); nothing when it gathers
  // none. When it returns, every line the thread logged is in its descriptor, unless the
  // reader did not take it: then it is queued or dropped, and counted.
  void FlushGathered();

  // Lines that a gathering thread's flush left in the queue because their reader was not
  // taking them, or its wait for its turn ran out: they came out after the flush returned.
  std::uint64_t LateLines() const { return late_lines_.load(std::memory_order_relaxed); }
  // Lines that found the queue full and were lost, over the writer's life.
  std::uint64_t DroppedLines() const { return dropped_lines_.load(std::memory_order_relaxed); }

  // Waits until every line queued before the call is written (true), or `limit` has passed.
  bool Flush(std::chrono::milliseconds limit);

  // The writer of this process's logs, made by the first call; it lives until the process ends.
  static LogWriter& Process();
  // Flush() of the process's writer, if one was made; starts no thread.
  static bool FlushProcess(std::chrono::milliseconds limit);

 private:
  struct Slot {
    std::atomic<std::uint64_t> sequence;
    int fd = -1;
    std::string line;
  };
  struct DropCount {
    std::atomic<int> fd{-1};
    std::atomic<std::uint64_t> lines{0};
  };

  bool TryEnqueue(int fd, std::string& line, std::uint64_t& ticket);
  void Deliver(int fd, const std::string& text,
               std::optional<std::chrono::steady_clock::time_point>& deadline);
  bool AwaitTurn(int fd, std::uint64_t queued_until,
                 std::optional<std::chrono::steady_clock::time_point>& deadline);
  void ReleaseWriting();
  void TakeAsWriter();
  void CountDrop(int fd);
  void WakeWriter();
  void InterruptNap();
  bool HasWork() const;
  void Run();
  void Drain();
  void WriteDropNotices();
  void TellFlushed();

  const std::size_t mask_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<std::uint64_t> tail_{0};     // the next ticket a producer takes
  alignas(64) std::atomic<std::uint64_t> written_{0};  // lines the writer has taken and written
  std::uint64_t head_ = 0;                             // the writer's next ticket
  std::string batch_;                                  // the writer's lines for one write(2)
  // Who writes to the descriptors now: nobody, a gathering thread, or the writer thread.
  alignas(64) std::atomic<int> writing_{0};
  // Gathering threads waiting for their turn, and the futex word that ReleaseWriting() moves
  // for them.
  std::atomic<int> turn_waiters_{0};
  std::atomic<int> turns_{0};
  std::atomic<std::uint64_t> late_lines_{0};
  std::atomic<std::uint64_t> dropped_lines_{0};
  alignas(64) std::atomic<int> sleeping_{0};
  std::atomic<bool> stop_{false};
  // Lines dropped per descriptor; the first 16 descriptors that lose lines are counted.
  std::array<DropCount, 16> drops_;
  std::atomic<std::uint64_t> undrained_drops_{0};
  std::atomic<int> flush_waiters_{0};
  std::mutex flush_mutex_;
  std::condition_variable flushed_;
  std::thread thread_;
};

}  // namespace quorvane
