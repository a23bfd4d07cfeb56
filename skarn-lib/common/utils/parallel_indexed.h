#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "skarn-lib/common/utils/worker_arena_release.h"

namespace skarn::utils {

// Threads a large batch of independent work may use: the user waits on the
// wall clock, but the machine is shared, so a few cores and never more.
inline size_t parallel_workers(size_t cap = 4) {
  size_t cores = std::thread::hardware_concurrency();
  return std::max<size_t>(1, std::min(cap, cores));
}

// Calls `body(i)` for every i in [0, count) on up to `workers` threads, the
// caller's among them, and returns when all calls have returned. Indices are
// taken in increasing order, so a call may wait for an earlier index to be
// done without a deadlock: every earlier index is already running.
//
// The first exception thrown by a call (an allocation failure) is rethrown
// here after every thread has ended; the indices not yet taken are skipped.
template <typename Body>
void run_indexed(size_t count, size_t workers, const Body& body) {
  workers = std::min(workers, count);
  if (workers <= 1) {
    for (size_t i = 0; i < count; ++i) body(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr first_error;
  std::mutex error_mutex;
  auto work = [&] {
    while (!failed.load(std::memory_order_relaxed)) {
      size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      try {
        body(i);
      } catch (...) {
        std::lock_guard lock(error_mutex);
        if (!first_error) first_error = std::current_exception();
        failed = true;
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  try {
    for (size_t t = 1; t < workers; ++t) {
      threads.emplace_back([&work] {
        mark_worker_arena();
        work();
      });
    }
  } catch (...) {
    // No thread to spare: the ones started and this one do it all.
  }
  work();
  for (auto& t : threads) t.join();
  if (first_error) std::rethrow_exception(first_error);
}

// [begin, end) of chunk `i` when `count` items are cut into `chunks` nearly
// equal contiguous chunks.
struct ChunkRange {
  size_t begin;
  size_t end;
};
inline ChunkRange chunk_range(size_t count, size_t chunks, size_t i) {
  return {count * i / chunks, count * (i + 1) / chunks};
}

// How many chunks of at least `min_items` items a batch of `count` is cut
// into for `workers` threads: a few per thread, so that a slow chunk does not
// hold the others back.
inline size_t chunk_count(size_t count, size_t workers, size_t min_items) {
  if (workers <= 1 || count < 2 * min_items) return 1;
  return std::max<size_t>(1, std::min(count / min_items, workers * 4));
}

}  // namespace skarn::utils
