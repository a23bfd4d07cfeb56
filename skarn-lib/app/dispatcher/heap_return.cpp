#include "skarn-lib/app/dispatcher/heap_return.h"

#include <boost/asio/post.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "skarn-lib/common/runtime/blocking.h"
#include "skarn-lib/common/runtime/connection_loops.h"
#include "skarn-lib/common/utils/arena_tops.h"

namespace skarn::app::dispatcher {

namespace {

#if defined(__GLIBC__)
// The connection loops each go on on a new thread (runtime::ConnectionLoops::
// renew_threads), as only a thread's end gives back the blocks glibc keeps
// for it: a connection loop's last freed blocks of each small size, spread
// over its arena by a burst, kept some 450 KB of it resident a loop. The new
// thread (and the engine loop's) then let their idle caches go and trim the
// top of their arena, which malloc_trim leaves alone. Waited for a bounded
// time (a loop busy with a long step does it later, under the running
// threshold then).
void release_connection_loop_arena_tops() {
  // The engine loop runs on a thread of its own too, with its own arena;
  // it is not waited for (this may run on it), so it trims under the
  // running threshold when it comes to it.
  if (auto engine = runtime::engine_loop()) boost::asio::post(*engine, [] { utils::trim_this_thread_arena_top(); });
  struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t trimmed = 0;
  };
  auto pending = std::make_shared<Pending>();
  utils::with_released_trim_threshold([&] {
    // Not under the pending lock: the loops may go with the last reference
    // taken here, and their destruction waits for threads that take it.
    const std::size_t renewing = runtime::renew_connection_loop_threads([pending] {
      utils::trim_this_thread_arena_top();
      std::lock_guard lock(pending->mutex);
      ++pending->trimmed;
      pending->done.notify_all();
    });
    utils::trim_this_thread_arena_top();
    std::unique_lock lock(pending->mutex);
    pending->done.wait_for(lock, std::chrono::seconds(1), [&] { return pending->trimmed >= renewing; });
  });
}

void release_free_heap() {
  release_connection_loop_arena_tops();
  ::malloc_trim(0);
}
#endif

}  // namespace

bool HeapReturnPolicy::observe(std::size_t live) {
  if (live > peak_) peak_ = live;
  if (peak_ - live >= kMinEnded && live <= peak_ / 2) {
    peak_ = live;
    fell_to_ = live;
    settle_ = kSettleTicks;
    return true;
  }
  if (settle_ == 0 || --settle_ > 0) return false;
  return peak_ < fell_to_ + kMinEnded;
}

void return_free_heap() {
#if defined(__GLIBC__)
  boost::asio::post(runtime::blocking_pool(), [] { release_free_heap(); });
#endif
}

std::size_t free_heap_bytes() {
#if defined(__GLIBC__)
  const struct mallinfo2 info = ::mallinfo2();
  return info.fordblks;
#else
  return 0;
#endif
}

bool return_free_heap_if_held(std::size_t at_least) {
#if defined(__GLIBC__)
  if (free_heap_bytes() < at_least) return false;
  release_free_heap();
  return true;
#else
  (void)at_least;
  return false;
#endif
}

void post_return_free_heap_if_held(std::size_t at_least) {
  boost::asio::post(runtime::blocking_pool(), [at_least] { (void)return_free_heap_if_held(at_least); });
}

}  // namespace skarn::app::dispatcher
