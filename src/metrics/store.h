// The counting cells of the metrics: every thread that counts has cells of its own, and only
// that thread writes them, with a relaxed load and a relaxed store (never a read-modify-write,
// so no cache line is shared in writing and no bus lock is taken). A scrape sums a cell over
// every thread with relaxed loads: the sum may miss an increment that is on its way, never
// count one twice, and never goes down. Cells are reserved at start-up (or a reload) by index;
// a thread's storage grows by blocks the first time it counts in one.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quorvane::metrics {

using Cell = std::uint32_t;

class Store {
 public:
  // The most cells a store has: far more than every series of a large site needs.
  static constexpr std::size_t kBlockCells = 512;
  static constexpr std::size_t kMaxBlocks = 512;
  static constexpr std::size_t kMaxCells = kBlockCells * kMaxBlocks;

  Store();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // `count` consecutive cells, the index of the first; from any thread. Throws
  // std::length_error beyond kMaxCells.
  Cell Reserve(std::size_t count);

  // Adds `n` to the calling thread's own `cell`. Allocates only the first time the thread
  // counts in the cell's block.
  void Add(Cell cell, std::uint64_t n = 1) {
    std::atomic<std::uint64_t>& mine = Mine(cell);
    mine.store(mine.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }

  // `cell` summed over every thread; from any thread.
  std::uint64_t Sum(Cell cell) const;

 private:
  struct Block {
    std::array<std::atomic<std::uint64_t>, kBlockCells> cells{};
  };
  struct ThreadCells {
    std::array<std::atomic<Block*>, kMaxBlocks> blocks{};
    ~ThreadCells();
  };

  std::atomic<std::uint64_t>& Mine(Cell cell) {
    ThreadCells* cells = Cached();
    Block* block = cells->blocks[cell / kBlockCells].load(std::memory_order_relaxed);
    if (block == nullptr) block = Grow(*cells, cell / kBlockCells);
    return block->cells[cell % kBlockCells];
  }
  ThreadCells* Cached();
  ThreadCells* Register();
  Block* Grow(ThreadCells& cells, std::size_t block);

  const std::uint64_t generation_;  // tells this store from one made later at its address
  std::atomic<std::size_t> reserved_{0};
  mutable std::mutex mutex_;  // the threads' list; never on the counting path
  std::vector<std::unique_ptr<ThreadCells>> threads_;
};

// The process's store, which every series of the server counts in.
Store& ProcessStore();

}  // namespace quorvane::metrics
