#include "skarn-lib/session/process_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>

namespace skarn::session {

namespace {

// /proc/self/statm, opened once and read again from its start: the
// connections view asks at every poll, and opening, buffering and closing
// the file each time cost more than the read. -1 until it opened.
int statm_descriptor() {
  static std::atomic<int> kept{-1};
  int fd = kept.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;  // tried again next time
  int none = -1;
  if (!kept.compare_exchange_strong(none, fd, std::memory_order_acq_rel)) {
    ::close(fd);  // another thread's is kept
    return none;
  }
  return fd;
}

}  // namespace

std::uint64_t process_resident_memory() {
  // Linux: the second field of /proc/self/statm is the resident set in pages.
  const int fd = statm_descriptor();
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = ::pread(fd, text, sizeof text, 0);
  if (n <= 0) return 0;
  const char* at = text;
  const char* end = text + n;
  unsigned long long size = 0, resident = 0;
  auto first = std::from_chars(at, end, size);
  if (first.ec != std::errc{} || first.ptr == end || *first.ptr != ' ') return 0;
  auto second = std::from_chars(first.ptr + 1, end, resident);
  if (second.ec != std::errc{}) return 0;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return 0;
  return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(page);
}

}  // namespace skarn::session
