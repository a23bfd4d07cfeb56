#pragma once

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// glibc hands the free top of a thread's own malloc arena back to the
// system only on a large free into that arena, and then only the part above
// the trim threshold; malloc_trim trims the main heap's top and the free
// blocks inside every arena, never another arena's top. A process whose
// connections run on a dozen threads, each with its arena and each keeping
// up to the running threshold (4 MB) free at its top, held some 60 MB after
// a burst had ended. So the engine's trim threshold is set through here, and
// a release lowers it for a moment while each thread makes one such free.
// No-ops without glibc.
namespace skarn::utils {

namespace arena_tops_detail {

struct State {
  std::mutex mutex;
  int threshold = 128 * 1024;  // glibc's own, until the engine sets one
  std::vector<void (*)()> idle_releases;
};

inline State& state() {
  static State* s = new State();  // outlives every thread
  return *s;
}

// Above the 64 KB from which a free trims its arena, below the least
// threshold at which a block is mapped on its own (128 KB).
constexpr std::size_t kBlock = 96 * 1024;
// What a release leaves at each top: glibc's default pad.
constexpr int kReleasedThreshold = 128 * 1024;

}  // namespace arena_tops_detail

// The trim threshold the allocator runs with from now on.
inline void set_trim_threshold(int bytes) {
#if defined(__GLIBC__)
  auto& s = arena_tops_detail::state();
  std::lock_guard lock(s.mutex);
  s.threshold = bytes;
  ::mallopt(M_TRIM_THRESHOLD, bytes);
#else
  (void)bytes;
#endif
}

// Runs `release` with the trim threshold at the default pad, then puts the
// running threshold back; the threshold does not change otherwise meanwhile.
inline void with_released_trim_threshold(const std::function<void()>& release) {
#if defined(__GLIBC__)
  auto& s = arena_tops_detail::state();
  std::lock_guard lock(s.mutex);
  ::mallopt(M_TRIM_THRESHOLD, arena_tops_detail::kReleasedThreshold);
  release();
  ::mallopt(M_TRIM_THRESHOLD, s.threshold);
#else
  release();
#endif
}

// A thread's caches of idle blocks (relay buffers kept for the next
// connection) would pin its arena however it is trimmed: each registers
// what lets them go, run on every thread whose arena is released.
inline void on_thread_heap_release(void (*release)()) {
  auto& s = arena_tops_detail::state();
  std::lock_guard lock(s.mutex);
  s.idle_releases.push_back(release);
}

// On the calling thread, inside with_released_trim_threshold: its idle
// caches go, then the free that makes the allocator trim its arena top.
inline void trim_this_thread_arena_top() {
  // The list is only added to, at start-up; the caller holds the lock.
  for (auto* release : arena_tops_detail::state().idle_releases) release();
#if defined(__GLIBC__)
  void* block = std::malloc(arena_tops_detail::kBlock);
  // Kept from the compiler, which would drop an allocation nobody uses.
  asm volatile("" : : "r"(block) : "memory");
  std::free(block);
#endif
}

}  // namespace skarn::utils
