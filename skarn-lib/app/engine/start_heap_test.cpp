#include "skarn-lib/app/engine/start_heap.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "skarn-lib/common/utils/parallel_indexed.h"
#include "skarn-lib/common/utils/sanitizers.h"

namespace skarn::app::engine {
namespace {

constexpr bool kSanitizedHeap = SKARN_ASAN || SKARN_TSAN;  // their allocators keep freed blocks aside

long thread_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// Page faults of a fresh thread that writes `bytes` of small blocks, with
// the heap prepared for `prepared` bytes first (0: not at all).
long faults_of_small_blocks(std::size_t bytes, std::size_t prepared) {
  long faults = 0;
  std::thread worker([&] {
    // An arena of an earlier thread may be reused, with free pages of its own.
    ::malloc_trim(0);
    StartHeap heap;
    if (prepared) heap = StartHeap(prepared);
    const long before = thread_faults();
    std::vector<void*> blocks;
    blocks.reserve(bytes / 200);
    for (std::size_t used = 0; used < bytes; used += 200) {
      void* block = std::malloc(200);
      std::memset(block, 1, 200);
      blocks.push_back(block);
    }
    faults = thread_faults() - before;
    for (void* block : blocks) std::free(block);
  });
  worker.join();
  return faults;
}

TEST(StartHeapTest, APreparedHeapServesTheStartWithoutFaultingPageByPage) {
  if (kSanitizedHeap) GTEST_SKIP() << "the sanitizer's allocator does not reuse freed blocks at once";
  constexpr std::size_t kBytes = std::size_t{24} << 20;  // some 6,000 pages
  const long unprepared = faults_of_small_blocks(kBytes, 0);
  const long prepared = faults_of_small_blocks(kBytes, kBytes + (std::size_t{8} << 20));
  // Unprepared, nearly every page faults once; prepared, only the blocks'
  // list and stray pages do (none at all, or an old kernel refused).
  EXPECT_GT(unprepared, 4000);
  EXPECT_LT(prepared, unprepared / 4) << "unprepared " << unprepared;
}

long resident_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// What a start's reader threads allocated and the start freed later sits
// at the tops of their arenas; the start's end gives it back.
TEST(StartHeapTest, TheEndReturnsWhatTheReaderThreadsLeftInTheirArenas) {
  if (kSanitizedHeap) GTEST_SKIP() << "the sanitizer's allocator has no arenas";
  constexpr std::size_t kPerReader = std::size_t{12} << 20;
  constexpr std::size_t kReaders = 3;
  std::vector<std::vector<void*>> read(kReaders + 1);
  long loaded_kb = 0;
  {
    StartHeap heap(StartHeap::kMinPrepared);
    // Each reader's blocks, as parsed pieces of a profile, outlive it.
    utils::run_indexed(kReaders + 1, kReaders + 1, [&](std::size_t i) {
      for (std::size_t used = 0; used < kPerReader; used += 96) {
        void* block = std::malloc(96);
        std::memset(block, 1, 96);
        read[i].push_back(block);
      }
    });
    loaded_kb = resident_kb();
    for (auto& blocks : read) {
      for (void* block : blocks) std::free(block);
    }
  }
  ::malloc_trim(0);
  const long ended_kb = resident_kb();
  // The three readers' 36 MB are gone (the caller's share is in its own
  // arena); left at their arenas' tops, malloc_trim kept them resident.
  EXPECT_LT(ended_kb, loaded_kb - 24 * 1024) << "resident with the readers' blocks " << loaded_kb << " kB";
}

TEST(StartHeapTest, SmallProfilesAreLeftAloneAndOverlappingStartsEndCleanly) {
  EXPECT_FALSE(start_heap_for_profile(1000).active());
  StartHeap first = start_heap_for_profile(std::size_t{1} << 20);
  EXPECT_TRUE(first.active());
  {
    StartHeap second(StartHeap::kMinPrepared);
    StartHeap moved = std::move(second);
    EXPECT_FALSE(second.active());  // NOLINT(bugprone-use-after-move): the move leaves it inactive
    EXPECT_TRUE(moved.active());
  }
  first.end();
  EXPECT_FALSE(first.active());
  first.end();  // a second end is nothing
}

}  // namespace
}  // namespace skarn::app::engine
