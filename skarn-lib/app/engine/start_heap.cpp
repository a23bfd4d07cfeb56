#include "skarn-lib/app/engine/start_heap.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "skarn-lib/common/utils/arena_tops.h"
#include "skarn-lib/common/utils/worker_arena_release.h"

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace skarn::app::engine {

namespace {

#if defined(__GLIBC__)

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// The settings of a running engine, which the end of the last start puts
// back (see use_running_heap_settings). glibc's own top pad stays.
constexpr int kRunningTrimThreshold = 4 << 20;
constexpr int kRunningMmapThreshold = 1 << 20;
constexpr int kDefaultTopPad = 128 * 1024;
// While a start runs: free memory stays (the prepared pages would otherwise
// go back at the first large free), and the heap grows in steps of this.
constexpr int kStartTrimThreshold = 1 << 30;
constexpr int kStartTopPad = 8 << 20;
// Blocks below the allocator's mmap threshold, so that they come from the
// calling thread's arena, which the start goes on to use.
constexpr std::size_t kBlock = 64 * 1024;

std::mutex settings_mutex;
int starts_running = 0;

void apply_running_settings() {
  utils::set_trim_threshold(kRunningTrimThreshold);
  ::mallopt(M_MMAP_THRESHOLD, kRunningMmapThreshold);
  ::mallopt(M_TOP_PAD, kDefaultTopPad);
}

void begin_settings() {
  std::lock_guard lock(settings_mutex);
  if (starts_running++ == 0) {
    utils::set_trim_threshold(kStartTrimThreshold);
    ::mallopt(M_TOP_PAD, kStartTopPad);
  }
}

// With no start running. The reader threads of a profile's reading have
// ended and left what was freed since at the tops of their arenas, which
// malloc_trim does not reach and the running threshold would leave at up to
// 4 MB each: for this moment the threshold is the pad, so that the frees
// below give those tops back. So does the calling thread's own arena (the
// engine's, which ran the start): what the start prepared and did not use
// lies at its top, tens of megabytes for a large profile.
void release_reader_arenas_and_run() {
  ::mallopt(M_TOP_PAD, kDefaultTopPad);
  utils::set_trim_threshold(kDefaultTopPad);
  utils::release_worker_arena_tops();
  utils::trim_this_thread_arena_top();
  apply_running_settings();
}

void end_settings() {
  std::lock_guard lock(settings_mutex);
  if (--starts_running == 0) release_reader_arenas_and_run();
}

// Makes [begin, end) resident, page-aligned inwards; false when the system
// has no such request (kernels before 5.14).
bool populate(std::uintptr_t begin, std::uintptr_t end) {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  begin = (begin + page - 1) & ~(page - 1);
  end &= ~(page - 1);
  if (end <= begin) return true;
  return ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0;
}

// Takes `bytes` of this thread's arena in blocks, makes each run of adjacent
// blocks resident with one request, and frees the blocks again: they stay
// with the arena, resident, for the start to use.
std::size_t prepare(std::size_t bytes) {
  std::vector<void*> blocks;
  blocks.reserve(bytes / kBlock);
  for (std::size_t taken = 0; taken < bytes; taken += kBlock) {
    void* block = std::malloc(kBlock);
    if (!block) break;
    blocks.push_back(block);
  }
  std::sort(blocks.begin(), blocks.end());
  std::size_t prepared = 0;
  bool refused = false;
  for (std::size_t i = 0; i < blocks.size() && !refused;) {
    const auto begin = reinterpret_cast<std::uintptr_t>(blocks[i]);
    auto end = begin + kBlock;
    std::size_t j = i + 1;
    // Neighbours in one arena lie a chunk header apart.
    while (j < blocks.size() && reinterpret_cast<std::uintptr_t>(blocks[j]) - end <= 64) {
      end = reinterpret_cast<std::uintptr_t>(blocks[j]) + kBlock;
      ++j;
    }
    if (populate(begin, end)) {
      prepared += end - begin;
    } else {
      refused = true;
    }
    i = j;
  }
  for (void* block : blocks) std::free(block);
  return refused ? 0 : prepared;
}

#endif

}  // namespace

StartHeap::StartHeap(std::size_t expected) {
#if defined(__GLIBC__)
  begin_settings();
  active_ = true;
  prepared_ = prepare(std::min(expected, kMaxPrepared));
#else
  (void)expected;
#endif
}

StartHeap::StartHeap(StartHeap&& other) noexcept : active_(other.active_), prepared_(other.prepared_) {
  other.active_ = false;
}

StartHeap& StartHeap::operator=(StartHeap&& other) noexcept {
  if (this != &other) {
    end();
    active_ = other.active_;
    prepared_ = other.prepared_;
    other.active_ = false;
  }
  return *this;
}

StartHeap::~StartHeap() { end(); }

void StartHeap::end() {
  if (!active_) return;
  active_ = false;
#if defined(__GLIBC__)
  end_settings();
#endif
}

void return_reader_arenas() {
#if defined(__GLIBC__)
  std::lock_guard lock(settings_mutex);
  if (starts_running == 0) release_reader_arenas_and_run();
#endif
}

void use_running_heap_settings() {
#if defined(__GLIBC__)
  std::lock_guard lock(settings_mutex);
  if (starts_running == 0) apply_running_settings();
#endif
}

StartHeap start_heap_for_profile(std::size_t profile_bytes) {
  use_running_heap_settings();
  const std::size_t expected = profile_bytes * StartHeap::kHeapPerProfileByte;
  if (expected < StartHeap::kMinPrepared) return StartHeap();
  return StartHeap(expected);
}

}  // namespace skarn::app::engine
