#include "metrics/store.h"

#include <stdexcept>

namespace quorvane::metrics {
namespace {

std::atomic<std::uint64_t> next_generation{1};

// The last store the thread counted in, and its cells there: one look on the counting path.
struct Last {
  const void* store = nullptr;
  std::uint64_t generation = 0;
  void* cells = nullptr;
};
thread_local Last last;

}  // namespace

Store::Store() : generation_(next_generation.fetch_add(1, std::memory_order_relaxed)) {}

Store::~Store() = default;

Store::ThreadCells::~ThreadCells() {
  for (std::atomic<Block*>& block : blocks) delete block.load(std::memory_order_relaxed);
}

Cell Store::Reserve(std::size_t count) {
  std::size_t first = reserved_.load(std::memory_order_relaxed);
  do {
    if (count > kMaxCells - first) throw std::length_error("too many metric series");
  } while (!reserved_.compare_exchange_weak(first, first + count, std::memory_order_relaxed));
  return static_cast<Cell>(first);
}

Store::ThreadCells* Store::Cached() {
  if (last.store == this && last.generation == generation_) {
    return static_cast<ThreadCells*>(last.cells);
  }
  return Register();
}

// A thread's first count in this store, or its first since it counted in another. A thread
// that counts in several stores by turns (tests only) registers again each time: each
// registration is a new set of cells, summed with the others.
Store::ThreadCells* Store::Register() {
  auto cells = std::make_unique<ThreadCells>();
  ThreadCells* made = cells.get();
  {
    std::lock_guard lock(mutex_);
    threads_.push_back(std::move(cells));
  }
  last = {this, generation_, made};
  return made;
}

Store::Block* Store::Grow(ThreadCells& cells, std::size_t block) {
  auto* made = new Block();
  // Release: a scrape that sees the block sees its cells zeroed.
  cells.blocks[block].store(made, std::memory_order_release);
  return made;
}

std::uint64_t Store::Sum(Cell cell) const {
  std::uint64_t sum = 0;
  std::lock_guard lock(mutex_);
  for (const auto& cells : threads_) {
    const Block* block = cells->blocks[cell / kBlockCells].load(std::memory_order_acquire);
    if (block != nullptr) sum += block->cells[cell % kBlockCells].load(std::memory_order_relaxed);
  }
  return sum;
}

Store& ProcessStore() {
  static Store* store = new Store();  // never destroyed: threads may count until the end
  return *store;
}

}  // namespace quorvane::metrics
