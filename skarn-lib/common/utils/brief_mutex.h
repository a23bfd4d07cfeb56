#pragma once

#include <mutex>

// A mutex for critical sections of a few hundred nanoseconds that several
// threads enter at a high rate (a cache looked up for every DNS answer): a
// lock that finds it taken tries again for a short while before it sleeps.
// A sleeping thread costs a system call to wake and, on a busy machine, a
// wait for the scheduler that is far longer than the section it waited
// for. Meets the Lockable requirements (std::lock_guard, std::unique_lock).
namespace skarn::utils {

class BriefMutex {
 public:
  void lock() {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (mutex_.try_lock()) return;
      relax();
    }
    mutex_.lock();
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  // Some microseconds at most: longer than such a section takes, short
  // enough that a holder that lost its processor is waited for asleep.
  static constexpr int kAttempts = 64;

  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::mutex mutex_;
};

}  // namespace skarn::utils
