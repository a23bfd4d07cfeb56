#pragma once

#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "skarn-lib/common/utils/arena_tops.h"

// A thread that works for a while and ends (a reader of a large profile
// among a few) allocates from a malloc arena of its own, and what it frees
// last gathers at the top of that arena. glibc gives such a top back only
// on a large free into the arena, never through malloc_trim, which trims
// the main heap's top and the free blocks inside every arena: a 50k-rule
// profile's readers left 4 to 7 MB resident in each of their arenas for as
// long as the engine ran. So a marked thread, when it ends, puts a block of
// its arena aside, and release_worker_arena_tops() frees those blocks once
// the start's allocator settings are gone: each such free makes the
// allocator trim that arena's top as its thresholds allow. A no-op without
// glibc.
namespace skarn::utils {

namespace worker_arena_detail {

// A free of this size trims its arena (arena_tops.h).
constexpr std::size_t kBlock = arena_tops_detail::kBlock;
// At most this many blocks are set aside; later threads' arenas are left be.
constexpr std::size_t kMaxBlocks = 16;

struct Blocks {
  std::mutex mutex;
  std::vector<void*> held;
};

inline Blocks& blocks() {
  static Blocks* b = new Blocks();  // outlives every thread
  return *b;
}

struct Mark {
  ~Mark() {
    void* block = std::malloc(kBlock);
    if (!block) return;
    {
      auto& b = blocks();
      std::lock_guard lock(b.mutex);
      if (b.held.size() < kMaxBlocks) {
        try {
          b.held.push_back(block);
          return;
        } catch (...) {
        }
      }
    }
    std::free(block);
  }
};

}  // namespace worker_arena_detail

// Called on a worker thread: when it ends, a block of its arena is set aside.
inline void mark_worker_arena() {
#if defined(__GLIBC__)
  thread_local worker_arena_detail::Mark mark;
  (void)mark;
#endif
}

// Frees the blocks set aside so far, from any thread.
inline void release_worker_arena_tops() {
#if defined(__GLIBC__)
  std::vector<void*> taken;
  {
    auto& b = worker_arena_detail::blocks();
    std::lock_guard lock(b.mutex);
    taken.swap(b.held);
  }
  for (void* block : taken) std::free(block);
#endif
}

}  // namespace skarn::utils
